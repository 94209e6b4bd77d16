// The tasks and Linear routes of the engine, and the window events that keep open views in step.
import { engineRequest, engineSend } from '$lib/engine/client';
import { engineFailureText } from '$lib/engine/failure';
import type { Task, TaskForm } from './types';

export const loadTaskList = () => engineRequest<Task[]>('/tasks');

/** Loads the tasks and tells every open view about them. */
export async function loadTasks(): Promise<Task[]> {
  const list = await loadTaskList();
  window.dispatchEvent(new CustomEvent('brisel:tasks-updated', { detail: list }));
  return list;
}

export const saveTask = (id: string | null, form: TaskForm) =>
  id
    ? engineSend<Task>(`/tasks/${encodeURIComponent(id)}`, 'PUT', { ...form, title: form.title.trim() })
    : engineSend<Task>('/tasks', 'POST', { ...form, title: form.title.trim() });

export const deleteTask = (id: string) => engineRequest(`/tasks/${encodeURIComponent(id)}`, { method: 'DELETE' });

export async function linearConnected(): Promise<boolean> {
  const answer = await engineRequest<{ connected?: unknown }>('/linear');
  return answer?.connected === true;
}

export const connectLinear = (apiKey: string) => engineSend('/linear', 'PUT', { apiKey });
export const disconnectLinear = () => engineRequest('/linear', { method: 'DELETE' });
export const pullLinear = () => engineRequest<{ count: number }>('/linear/pull', { method: 'POST' });

/** After a Linear change: the task list and the connection to every view that shows them. */
export async function announceTasks() {
  const [tasks, connected] = await Promise.all([loadTaskList(), linearConnected()]);
  window.dispatchEvent(new CustomEvent('brisel:tasks-updated', { detail: tasks }));
  window.dispatchEvent(new CustomEvent('brisel:linear-updated', { detail: { connected, tasks } }));
}

// The engine's sentence, or the page's own for an engine it cannot reach.
export const failureText = engineFailureText;
