// "/" has no content of its own: the start-up redirect leaves it at once.
export function Page() {
  return null;
}
