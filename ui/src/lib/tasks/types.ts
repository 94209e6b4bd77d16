export type Task = {
  id: string;
  title: string;
  notes: string;
  status: 'todo' | 'done' | string;
  dueDate: string;
  threadId: string;
  source: 'local' | 'linear' | string;
  remoteUrl?: string;
  remoteState?: string;
  updatedAt: string;
};

/** The body of a task change; the editor's form. */
export type TaskForm = { title: string; notes: string; status: string; dueDate: string; threadId: string };

export const emptyForm = (): TaskForm => ({ title: '', notes: '', status: 'todo', dueDate: '', threadId: '' });
