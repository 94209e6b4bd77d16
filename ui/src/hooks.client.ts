import type { HandleClientError } from '@sveltejs/kit';

// Every unhandled error of the router is written to the page console.
export const handleError: HandleClientError = ({ error, status, message }) => {
  console.error('page error', status, error);
  return { message };
};
