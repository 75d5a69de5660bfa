// The modal questions every view uses: confirm, and what to do when a name
// is taken.
import { signal } from '@preact/signals';
import { NameTaken } from '../bridge/records/session';

export interface ConfirmRequest {
  title: string;
  message: string;
  confirmLabel: string;
  danger: boolean;
  answer: (yes: boolean) => void;
}

export type NameChoice = 'replace' | 'keep-both';

export interface NameTakenRequest {
  title: string;
  message: string;
  keepBoth: boolean;
  answer: (choice: NameChoice | undefined) => void;
}

export const confirmRequest = signal<ConfirmRequest | undefined>(undefined);
export const nameTakenRequest = signal<NameTakenRequest | undefined>(undefined);

// A modal yes-or-no; closing it counts as "Cancel", and a second question
// while one is open answers the first with false.
export function askConfirm(title: string, message: string, confirmLabel = 'OK', danger = false): Promise<boolean> {
  confirmRequest.value?.answer(false);
  return new Promise((resolve) => {
    const request: ConfirmRequest = {
      title,
      message,
      confirmLabel,
      danger,
      answer: (yes) => {
        if (confirmRequest.value === request) confirmRequest.value = undefined;
        resolve(yes);
      },
    };
    confirmRequest.value = request;
  });
}

// The title, message and whether "Keep both" is offered for a taken name.
export function nameTakenText(taken: { name: string; keepBothName?: string }, where: string) {
  const keepBoth = (taken.keepBothName ?? '').trim() !== '';
  return {
    title: `Replace ${taken.name}?`,
    message: keepBoth
      ? `${where} already has a file named ${taken.name}. Replace it with this one, or keep both: this one is saved as ${taken.keepBothName}.`
      : `${where} already has a file named ${taken.name}, and there's no free name left beside it. Replace it with this one?`,
    keepBoth,
  };
}

export function askNameTaken(taken: { name: string; keepBothName?: string }, where: string): Promise<NameChoice | undefined> {
  nameTakenRequest.value?.answer(undefined);
  return new Promise((resolve) => {
    const request: NameTakenRequest = {
      ...nameTakenText(taken, where),
      answer: (choice) => {
        if (nameTakenRequest.value === request) nameTakenRequest.value = undefined;
        resolve(choice);
      },
    };
    nameTakenRequest.value = request;
  });
}

// Runs an upload or copy with no existing-name choice; when the target
// already has the name, asks, and runs it again with the answer. Nothing
// when the user cancels.
export async function withNameChoice<T extends { nameTaken?: NameTaken | { name: string; keepBothName?: string } }>(
  where: string,
  operation: (choice: '' | NameChoice) => Promise<T>,
  ask: typeof askNameTaken = askNameTaken,
): Promise<T | undefined> {
  const first = await operation('');
  if (!first?.nameTaken) return first;
  const choice = await ask(first.nameTaken, where);
  if (!choice) return undefined;
  return operation(choice);
}
