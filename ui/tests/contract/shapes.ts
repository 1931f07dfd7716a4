// The shape of a JSON answer or event: its keys and the types of their values, compared between two
// answers of the same command, and what the window shows of it as it stands: a status or a state is
// compared by its value, and a sentence (an error, a message) by its words, each figure in it read
// as one (the two worlds' amounts, ids and addresses differ). A null on either side says nothing of
// the other's type (a field that is empty in one state and filled in another); a list's rows are
// each held to the nearest row of the node's list, so that two lists of different lengths and kinds
// of rows still compare, and a list empty on one side only is a difference.

const typeOf = (value: unknown) => (value === null ? "null" : Array.isArray(value) ? "array" : typeof value);

// The keys whose values the window shows as they are: statuses and the node's sentences.
const TOLD_KEYS = new Set(["status", "state", "outcome", "error", "message", "failure"]);

// A sentence with its figures (amounts, ids, addresses, paths' numbers) each read as "#".
export const wordsOf = (text: string) => text.replace(/0x[0-9a-fA-F…]+|[0-9][0-9,.]*[0-9]|[0-9]/g, "#");

function toldDifference(reference: unknown, other: unknown, path: string): string[] {
  if (typeof reference !== "string" || typeof other !== "string" || wordsOf(reference) === wordsOf(other)) return [];
  return [`${path}: ${JSON.stringify(other)} where the node gives ${JSON.stringify(reference)}`];
}

// Where `other` differs from `reference` in keys, types, statuses or sentences, one line per
// place, named by its path.
export function shapeDifferences(reference: unknown, other: unknown, path = "$"): string[] {
  const [want, got] = [typeOf(reference), typeOf(other)];
  if (want === "null" || got === "null" || reference === undefined || other === undefined) {
    return reference === undefined && other !== undefined ? [`${path}: ${got} where the node gives nothing`] :
      other === undefined && reference !== undefined ? [`${path}: nothing where the node gives ${want}`] : [];
  }
  if (want !== got) return [`${path}: ${got} where the node gives ${want}`];
  if (want === "array") {
    const [rows, others] = [reference as unknown[], other as unknown[]];
    if (rows.length === 0 || others.length === 0) {
      return rows.length === others.length ? [] : [`${path}: ${others.length} rows where the node gives ${rows.length}`];
    }
    // A list may hold rows of several kinds (an upload, an order): each row is held to the node's
    // row it is nearest to.
    return others.flatMap((row, index) =>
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
    const told = TOLD_KEYS.has(key) ? toldDifference(a[key], b[key], `${path}.${key}`) : [];
    return [...told, ...shapeDifferences(a[key], b[key], `${path}.${key}`)];
  });
}
