// Where a task came from: a Linear issue opens in the browser, a conversation in the mail view.
import { openConversation } from '$lib/mail/actions';
import { openOutside } from '$lib/shell/desktop';
import type { Task } from './types';

/** The only host an imported issue address may point at. */
export const linearHosts = ['linear.app'];

export async function openTaskSource(task: Task) {
  if (task.source === 'linear') {
    try {
      await openOutside(task.remoteUrl ?? '', linearHosts);
    } catch (e) {
      console.warn('open issue', e);
    }
    return;
  }
  if (task.threadId) await openConversation(task.threadId);
}

const pendingTabKey = 'brisel.settings.pending-tab.v1';

/** Opens Settings on its Integrations tab. */
export function openLinearSettings(open: () => void) {
  try {
    localStorage.setItem(pendingTabKey, 'Integrations');
  } catch {
    // The dialog then opens on its usual tab.
  }
  open();
}
