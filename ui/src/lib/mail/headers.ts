// How a message's people and subject read where the message leaves a header empty: a blank row
// or a bare "To" tells the reader nothing.
import type { Address } from './types';

export const noSender = '(no sender)';
export const noSubject = '(no subject)';
export const noRecipients = '(no recipients)';

// Every direction control: embeddings, overrides and isolates (a stranger's "report\u202Egnp.exe"
// would read "reportexe.png", and one left open turns the text after it around as well), and the
// marks (left-to-right, right-to-left, Arabic letter), which reorder the neutral characters
// beside them: brackets, dots and the "@" of an address.
const directionControls = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

/**
 * A sender's, address's or subject's text as shown or copied into something the user keeps
 * (a notification, a task's title): without the controls that could make it read as another.
 */
export function shownText(text: string): string {
  return text.replace(directionControls, '');
}

/** The name shown for an address: its name, else its address; empty when it has neither. */
export function addressName(a: Address): string {
  return shownText(a.name).trim() || shownText(a.email).trim();
}

/** The sender's name, or "(no sender)". */
export function senderName(a: Address | null | undefined): string {
  return (a && addressName(a)) || noSender;
}

/** The sender's address beside the shown name; empty when the name shown is the address itself. */
export function senderAddress(a: Address): string {
  const email = shownText(a.email).trim();
  return email.toLowerCase() === addressName(a).toLowerCase() ? '' : email;
}

/**
 * Names joined with ", ", each as `addressName` gives it; a name that holds a comma itself
 * ("Roberts, Yara") is quoted, so that it reads as one person and not two.
 */
function joinedNames(people: Address[]): string {
  return people
    .map(addressName)
    .filter((n) => n !== '')
    .map((n) => (n.includes(',') ? `"${n}"` : n))
    .join(', ');
}

/** The people of a conversation's row, joined, or "(no sender)" when none has a name or address. */
export function participantNames(people: Address[]): string {
  return joinedNames(people) || noSender;
}

/** The names of a list of recipients, joined; empty when none has a name or address. */
export function recipientNames(people: Address[]): string {
  return joinedNames(people);
}

/** A message's text preview as shown (a list row's second line, a notification's body). */
export function previewText(snippet: string | null | undefined): string {
  return shownText(snippet ?? '').trim();
}

/** A subject as shown, or "(no subject)". */
export function subjectText(subject: string | null | undefined): string {
  return shownText(subject ?? '').trim() || noSubject;
}
