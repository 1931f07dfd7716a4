// The shape of a JSON answer: its keys and the types of their values, compared between two answers
// of the same command. A null on either side says nothing of the other's type (a field that is
// empty in one state and filled in another); a list's rows are each held to the nearest row of the
// node's list, so that two lists of different lengths and kinds of rows still compare.

const typeOf = (value: unknown) => (value === null ? "null" : Array.isArray(value) ? "array" : typeof value);

// Where `other` differs from `reference` in keys or types, one line per place, named by its path.
export function shapeDifferences(reference: unknown, other: unknown, path = "$"): string[] {
  const [want, got] = [typeOf(reference), typeOf(other)];
  if (want === "null" || got === "null" || reference === undefined || other === undefined) {
    return reference === undefined && other !== undefined ? [`${path}: ${got} where the node gives nothing`] :
      other === undefined && reference !== undefined ? [`${path}: nothing where the node gives ${want}`] : [];
  }
  if (want !== got) return [`${path}: ${got} where the node gives ${want}`];
  if (want === "array") {
    const rows = reference as unknown[];
    if (rows.length === 0) return [];
    // A list may hold rows of several kinds (an upload, an order): each row is held to the node's
    // row it is nearest to.
    return (other as unknown[]).flatMap((row, index) =>
      rows
        .map((candidate) => shapeDifferences(candidate, row, `${path}[${index}]`))
        .reduce((nearest, differences) => (differences.length < nearest.length ? differences : nearest)),
    );
  }
  if (want !== "object") return [];
  const [a, b] = [reference as Record<string, unknown>, other as Record<string, unknown>];
  const keys = [...new Set([...Object.keys(a), ...Object.keys(b)])].sort();
  return keys.flatMap((key) => {
    if (!(key in b)) return [`${path}.${key}: missing, the node gives ${typeOf(a[key])}`];
    if (!(key in a)) return [`${path}.${key}: ${typeOf(b[key])} the node does not give`];
    return shapeDifferences(a[key], b[key], `${path}.${key}`);
  });
}
