// The sentence a planner form shows for a failed request: the engine's own when it answered, the
// page's sentence for an engine it cannot reach when nothing answered, never the browser's words.
import { EngineError, EngineStartError } from './client';
import { unreachableText } from './report';

export function engineFailureText(e: unknown, fallback: string): string {
  if (e instanceof EngineError || e instanceof EngineStartError) return e.message || fallback;
  // fetch fails with a TypeError ("Failed to fetch", "Load failed") when nothing answers.
  if (e instanceof TypeError) return unreachableText;
  // The page's own sentences (not in the desktop program, a time that does not exist) as they are.
  return e instanceof Error && e.message ? e.message : fallback;
}
