// The prompt a project made from a prompt sends to its first session.
import { signal } from '@preact/signals';
import type { Project } from '../../bridge/records/project';
import { plain } from '../../bridge/records/record';
import { isPromptSubmissionId } from '../../contract/hostMessages';

// Prompts waiting for a new session's workspace, by session id: the frame
// hands each to its workspace once it connects.
export interface QueuedPrompt {
  text: string;
  submissionId: string;
}
export const queuedPrompts = signal<Record<string, QueuedPrompt>>({});
const promptedProjects = new Set<string>();

export function takeQueuedPrompt(sessionId: string): QueuedPrompt | undefined {
  const queued = queuedPrompts.value[sessionId];
  if (!queued) return undefined;
  const { [sessionId]: _, ...rest } = queuedPrompts.value;
  queuedPrompts.value = rest;
  return queued;
}

// A project made from a prompt sends it to its first session once.
export function queuePromptFor(project: Project, sessionId: string, restoreId: string): void {
  const p = plain(project);
  const prompt = typeof p.prompt === 'string' ? p.prompt.trim() : '';
  if (p.creationIntent !== 'prompt-first' || !prompt || restoreId || project.sessions.length > 0 || promptedProjects.has(project.id)) return;
  promptedProjects.add(project.id);
  const id = `${project.id}.${sessionId}`;
  const submissionId = isPromptSubmissionId(id) ? id : crypto.randomUUID();
  queuedPrompts.value = { ...queuedPrompts.value, [sessionId]: { text: prompt, submissionId } };
}
