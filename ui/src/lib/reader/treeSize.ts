// Counting a subtree without walking all of a very large one.

/** How many nodes `root`'s subtree holds, counting no further than `cap + 1`. */
export function sizeUpTo(root: Node, cap: number): number {
  let count = 0;
  const stack: Node[] = [root];
  while (stack.length && count <= cap) {
    const node = stack.pop()!;
    count++;
    for (let c = node.lastChild; c; c = c.previousSibling) stack.push(c);
  }
  return count;
}
