// Overlapping requests of one kind finish in any order; a reader keeps only the answer of the one
// sent last, so a slow answer to an older request never replaces a newer one.
export function latestOnly() {
  let sent = 0;
  return async <T>(request: () => Promise<T>, apply: (value: T) => void): Promise<void> => {
    const mine = (sent += 1);
    const value = await request();
    if (mine === sent) apply(value);
  };
}
