// The Settings dialog's engine-side state: the assistant and MCP settings, one busy flag, one
// error and one notice. Kept beside the dialog so a device sign-in outlives its closing.
import { failureText, loadAssistantSettings, loadMcpSettings, type AssistantSettings, type McpSettings } from './assistant';

export const settingsState = $state<{
  assistant: AssistantSettings | null;
  assistantLoaded: boolean;
  mcp: McpSettings | null;
  mcpLoaded: boolean;
  busy: boolean;
  error: string;
  notice: string;
  /** The device sign-in on show: its code and page. */
  flow: { userCode: string; url: string } | null;
}>({ assistant: null, assistantLoaded: false, mcp: null, mcpLoaded: false, busy: false, error: '', notice: '', flow: null });

export async function loadAssistant() {
  try {
    settingsState.assistant = await loadAssistantSettings();
    settingsState.error = '';
  } catch (e) {
    settingsState.error = failureText(e, 'Could not check Brisel AI status.');
  }
  settingsState.assistantLoaded = true;
}

export async function loadMcp() {
  try {
    settingsState.mcp = await loadMcpSettings();
  } catch (e) {
    settingsState.mcp = null;
    if (!settingsState.error) settingsState.error = failureText(e, 'Could not check MCP settings.');
  }
  settingsState.mcpLoaded = true;
}

/** Each opening starts from what the engine says now; a running sign-in keeps its place. */
export function resetForOpening() {
  if (settingsState.busy) return;
  settingsState.assistantLoaded = false;
  settingsState.mcpLoaded = false;
  settingsState.error = '';
  settingsState.notice = '';
}

/** The running device sign-in itself (not reactive): Cancel marks it wherever the dialog is. */
export const deviceFlow: { current: import('./assistant').DeviceFlow | null } = { current: null };
