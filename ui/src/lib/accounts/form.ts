// The password account form: its record, the ports that follow the security choice, the server
// names guessed from the address, and adding the account at the engine.
import { EngineError, engineSend } from '$lib/engine/client';
import { startMail } from '$lib/engine/loaders';
import { unreachableText } from '$lib/engine/report';

export type Security = 'tls' | 'starttls';
export type ServerForm = { host: string; port: number; security: Security };
export type AccountForm = {
  name: string;
  email: string;
  username: string;
  password: string;
  imap: ServerForm;
  smtp: ServerForm;
};

export const defaultPorts: Record<'imap' | 'smtp', Record<Security, number>> = {
  imap: { tls: 993, starttls: 143 },
  smtp: { tls: 465, starttls: 587 },
};

export function emptyForm(): AccountForm {
  return {
    name: '',
    email: '',
    username: '',
    password: '',
    imap: { host: '', port: 993, security: 'tls' },
    smtp: { host: '', port: 465, security: 'tls' },
  };
}

/** A default port moves along with the security; a port the user typed stays. */
export function changeSecurity(form: AccountForm, kind: 'imap' | 'smtp', security: Security) {
  const server = form[kind];
  if (server.port === defaultPorts[kind][server.security]) server.port = defaultPorts[kind][security];
  server.security = security;
}

/** Fills empty server names from the address's domain; names already typed are kept. */
export function guessServerHosts(form: AccountForm) {
  const at = form.email.indexOf('@');
  if (at < 0) return;
  const rest = form.email.slice(at + 1);
  const domain = (rest.includes('@') ? rest.slice(0, rest.indexOf('@')) : rest).trim();
  if (!domain) return;
  if (!form.imap.host) form.imap.host = `imap.${domain}`;
  if (!form.smtp.host) form.smtp.host = `smtp.${domain}`;
}

/** Adds the account; null on success, else the sentence to show. */
export async function addAccount(form: AccountForm): Promise<string | null> {
  try {
    await engineSend('/accounts', 'POST', form);
  } catch (e) {
    if (e instanceof EngineError && e.status === 400) return e.message;
    console.warn('add account', e);
    return unreachableText;
  }
  // startMail also starts the event stream when it is not running yet; its refresh reports itself.
  await startMail();
  return null;
}
