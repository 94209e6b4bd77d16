// Parts of the main page that are not in this build yet. Their buttons, menu entries and panes
// stay hidden until the part exists; each part switches its own entry on when it arrives.
export const slots = {
  composer: true,
  calendar: true,
  tasks: true,
  assistant: true,
  settings: true,
  addAccount: true,
};
