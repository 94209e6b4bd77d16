// The page's modules import each other without a circle: in a circle, whichever module happens to
// load first sees the others' exports still undefined, and a harmless-looking import can break the
// page's start. Type-only imports are erased and lazy `import()`s load later, so neither counts.
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, test } from 'vitest';

const lib = dirname(fileURLToPath(import.meta.url));

// `import … from '…'`, `import '…'` and `export … from '…'`, but not `import type …`.
const importPattern = /(?:^|[\n;])\s*(?:import|export)\s+(?!type\s)(?:[^'";]*?\sfrom\s*)?['"]([^'"]+)['"]/g;

function modules(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return modules(path);
    return /\.(ts|svelte)$/.test(name) && !name.endsWith('.test.ts') ? [path] : [];
  });
}

function resolveImport(from: string, spec: string): string | undefined {
  let base: string;
  if (spec.startsWith('$lib/')) base = join(lib, spec.slice('$lib/'.length));
  else if (spec.startsWith('.')) base = resolve(dirname(from), spec);
  else return undefined;
  return [base, `${base}.ts`, join(base, 'index.ts')].find((path) => existsSync(path) && statSync(path).isFile());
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
    const graph = new Map(modules(lib).map((path) => [path, importsOf(path, readFileSync(path, 'utf8'))]));
    const found = circles(graph).map((circle) => circle.map((path) => relative(lib, path)).join(' → '));
    expect(found).toEqual([]);
  });
});
