// The interface's one plural test: the singular form only for a count of exactly 1.
export function plural(count: number, one: string, many: string): string {
  return count === 1 ? one : many;
}
