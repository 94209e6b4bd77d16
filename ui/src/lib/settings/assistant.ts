// The engine's assistant and agent-access settings as the Settings dialog reads and changes them,
// and the device sign-in to the hosted Brisel service.
import { EngineError, engineRequest, engineSend } from '$lib/engine/client';
import { openOutside } from '$lib/shell/desktop';

export type WritingTone = 'natural' | 'concise' | 'warm' | 'formal';

export type AssistantSettings = {
  configured: boolean;
  enabled: boolean;
  taskRecommendationsEnabled?: boolean;
  writingTone: WritingTone | '';
  mailboxSearchEnabled?: boolean;
  calendarSearchEnabled?: boolean;
  writingStyleEnabled?: boolean;
  provider?: string;
  model?: string;
};

export type McpSettings = {
  enabled: boolean;
  writeEnabled?: boolean;
  remoteEnabled: boolean;
  connected: boolean;
  remoteStatus?: string;
  config?: unknown;
};

/** The hosted service's host: its sign-in pages must be there. */
export const hostedHosts = ['api.brisel.app'];
/** What other assistants add to reach this computer through the hosted service. */
export const remoteMcpAddress = 'https://api.brisel.app/mcp';

export const invalidSignInText = 'Invalid Brisel sign-in address.';
export const expiredText = 'This sign-in code expired. Start again to connect Brisel AI.';
export const deniedText = 'Brisel AI connection was declined.';

/** The sentence of a failure: the engine's own, else the view's fallback. */
export function failureText(e: unknown, fallback: string): string {
  if (e instanceof EngineError && e.message) return e.message;
  if (e instanceof SettingsError) return e.message;
  console.warn('settings', e);
  return fallback;
}

export class SettingsError extends Error {}

export const loadAssistantSettings = () => engineRequest<AssistantSettings>('/ai/settings');
export const saveAssistantSettings = (change: Partial<AssistantSettings>) => engineSend<AssistantSettings>('/ai/settings', 'PUT', change);
export const disconnectAssistant = () => engineRequest<{ connected: boolean; revocationWarning?: boolean }>('/ai/settings', { method: 'DELETE' });
export const loadMcpSettings = () => engineRequest<McpSettings>('/mcp/settings');
export const saveMcpSettings = (change: Partial<McpSettings>) => engineSend<McpSettings>('/mcp/settings', 'PUT', change);

export function announceAssistantSettings(settings: AssistantSettings) {
  window.dispatchEvent(new CustomEvent('brisel:ai-settings-updated', { detail: settings }));
}

export type DeviceFlow = { id: string; userCode: string; url: string; deadline: number; cancelled: boolean };

type Started = { id: string; verificationUrl: string; userCode: string; expiresIn: number; interval: number };

/**
 * The device sign-in: shows the code (through `show`), opens the hosted page and polls until it
 * is authorised, refused, expired, past its deadline or cancelled. Resolves "authorized" or
 * "cancelled"; fails with the sentence to show.
 */
export async function runDeviceSignIn(flow: DeviceFlow, show: () => void): Promise<'authorized' | 'cancelled'> {
  const started = await engineSend<Started>('/ai/connect/start', 'POST', {});
  let opened = false;
  try {
    opened = await openOutside(started.verificationUrl, hostedHosts);
  } catch (e) {
    console.warn('open sign-in page', e);
    opened = true;
  }
  if (!opened) {
    void cancelDeviceFlow(started.id);
    throw new SettingsError(invalidSignInText);
  }
  flow.id = started.id;
  flow.userCode = started.userCode;
  flow.url = started.verificationUrl;
  flow.deadline = Date.now() + Math.max(1, started.expiresIn) * 1000;
  show();
  const interval = Math.min(30, Math.max(1, started.interval)) * 1000;
  while (!flow.cancelled && Date.now() < flow.deadline) {
    let status: string;
    try {
      status = (await engineRequest<{ status: string }>(`/ai/connect/${encodeURIComponent(flow.id)}`)).status;
    } catch (e) {
      if (flow.cancelled) break;
      throw e;
    }
    if (status === 'authorized') return 'authorized';
    if (status === 'expired') throw new SettingsError(expiredText);
    if (status === 'denied') throw new SettingsError(deniedText);
    await new Promise((r) => setTimeout(r, interval));
  }
  if (flow.cancelled) return 'cancelled';
  throw new SettingsError(expiredText);
}

/** Ends a device sign-in at the engine; one already gone is fine. */
export function cancelDeviceFlow(id: string): Promise<void> {
  return engineRequest(`/ai/connect/${encodeURIComponent(id)}`, { method: 'DELETE' }).then(
    () => {},
    () => {},
  );
}
