// The assistant client: state, context, requests, stores and the automatic task checks.
export { assistantState, applySettings, ensureSettings, assistantReady, checksActive, appendMessage } from './state.svelte';
export {
  chooseContext,
  currentContextChoice,
  selectedThread,
  contextKeyOf,
  buildHistory,
  buildAppContext,
  mailScopeAccountIds,
} from './context';
export { buildCalendarContext, calendarLabel } from './calendarContext';
export { requestGeneration } from './generate';
export { actionActivity, recordAction, loadActivity, actionSummaryText, entryText } from './activity.svelte';
export {
  suggestionStore,
  taskCheckStore,
  isDueSuggestion,
  listedSuggestions,
  mergeSuggestions,
  putSuggestion,
  loadSuggestions,
  putTaskCheck,
  loadTaskChecks,
} from './suggestions.svelte';
export { openAssistantFor } from './open';
export { default as TaskCheckRunner } from './TaskCheckRunner.svelte';
export type * from './types';
