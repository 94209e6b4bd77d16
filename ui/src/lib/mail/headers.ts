// How a message's people and subject read where the message leaves a header empty: a blank row
// or a bare "To" tells the reader nothing.
import type { Address } from './types';

export const noSender = '(no sender)';
export const noSubject = '(no subject)';
export const noRecipients = '(no recipients)';

/** The name shown for an address: its name, else its address; empty when it has neither. */
export function addressName(a: Address): string {
  return a.name.trim() || a.email.trim();
}

/** The sender's name, or "(no sender)". */
export function senderName(a: Address | null | undefined): string {
  return (a && addressName(a)) || noSender;
}

/** The sender's address beside the shown name; empty when the name shown is the address itself. */
export function senderAddress(a: Address): string {
  const email = a.email.trim();
  return email.toLowerCase() === addressName(a).toLowerCase() ? '' : email;
}

/** The people of a conversation's row, joined, or "(no sender)" when none has a name or address. */
export function participantNames(people: Address[]): string {
  return people.map(addressName).filter((n) => n !== '').join(', ') || noSender;
}

/** The names of a list of recipients, joined; empty when none has a name or address. */
export function recipientNames(people: Address[]): string {
  return people.map(addressName).filter((n) => n !== '').join(', ');
}

/** A subject as shown, or "(no subject)". */
export function subjectText(subject: string | null | undefined): string {
  return subject?.trim() || noSubject;
}
