// The page's modules import each other without a circle: in a circle, whichever module happens to
// load first sees the others' exports still undefined, and a harmless-looking import can break the
// page's start. Type-only imports are erased and lazy `import()`s load later, so neither counts.
import { describe, expect, test } from 'vitest';

// Every module of the page as text, by its path from this folder ("./mail/actions.ts").
const sources = Object.fromEntries(
  Object.entries(import.meta.glob<string>(['./**/*.ts', './**/*.svelte', '!./**/*.test.ts'], { query: '?raw', import: 'default', eager: true })),
);

// `import … from '…'`, `import '…'` and `export … from '…'`, but not `import type …`.
const importPattern = /(?:^|[\n;])\s*(?:import|export)\s+(?!type\s)(?:[^'";]*?\sfrom\s*)?['"]([^'"]+)['"]/g;

// "./mail/../engine/loaders" becomes "./engine/loaders".
function normalise(path: string): string {
  const parts: string[] = [];
  for (const part of path.split('/')) {
    if (part === '..') parts.pop();
    else if (part !== '.' && part !== '') parts.push(part);
  }
  return './' + parts.join('/');
}

function resolveImport(from: string, spec: string): string | undefined {
  let base: string;
  if (spec.startsWith('$lib/')) base = './' + spec.slice('$lib/'.length);
  else if (spec.startsWith('.')) base = from.slice(0, from.lastIndexOf('/') + 1) + spec;
  else return undefined;
  base = normalise(base);
  return [base, `${base}.ts`, `${base}/index.ts`].find((path) => path in sources);
}

function importsOf(path: string, text: string): string[] {
  return [...text.matchAll(importPattern)].flatMap((m) => resolveImport(path, m[1]) ?? []);
}

/** Each circle of imports as the path around it, starting and ending at the same module. */
function circles(graph: Map<string, string[]>): string[][] {
  const found: string[][] = [];
  const done = new Set<string>();
  const path: string[] = [];
  const onPath = new Set<string>();
  const visit = (node: string) => {
    path.push(node);
    onPath.add(node);
    for (const next of graph.get(node) ?? []) {
      if (onPath.has(next)) found.push([...path.slice(path.indexOf(next)), next]);
      else if (!done.has(next)) visit(next);
    }
    path.pop();
    onPath.delete(node);
    done.add(node);
  };
  for (const node of graph.keys()) if (!done.has(node)) visit(node);
  return found;
}

describe('imports', () => {
  test.each([
    ['a named import', "import { a } from './b';", ['./b']],
    ['a default and named import', "import B, { c } from '$lib/x/b.svelte';", ['$lib/x/b.svelte']],
    ['a re-export', "export { a } from './b';", ['./b']],
    ['an import for its effect', "import '../main.css';", ['../main.css']],
    ['imports over several lines', "import {\n  a,\n  type B,\n} from './b';", ['./b']],
    ['a type-only import is erased', "import type { A } from './b';", []],
    ['a lazy import loads later', "const c = () => import('./b');", []],
  ])('%s', (_, text, expected) => {
    expect([...text.matchAll(importPattern)].map((m) => m[1])).toEqual(expected);
  });

  test('a circle is found with the path around it', () => {
    const graph = new Map([
      ['a', ['b']],
      ['b', ['c']],
      ['c', ['a', 'd']],
      ['d', []],
    ]);
    expect(circles(graph)).toEqual([['a', 'b', 'c', 'a']]);
  });

  test('no module of the page imports itself through others', () => {
    const graph = new Map(Object.entries(sources).map(([path, text]) => [path, importsOf(path, text)]));
    // The modules were read and their imports followed, through "$lib/" and relative paths alike.
    expect(graph.get('./mail/actions.ts')).toContain('./mail/optimistic.svelte.ts');
    expect(graph.get('./engine/loaders.ts')).toContain('./engine/client.ts');
    expect(circles(graph).map((circle) => circle.join(' → '))).toEqual([]);
  });
});
