// The contract suite's comparison of two answers' shapes: keys and types, with nulls and lists of
// several kinds of rows.
import { describe, expect, it } from "vitest";
import { shapeDifferences } from "../contract/shapes";

describe("shapeDifferences", () => {
  it.each<[string, unknown, unknown, string[]]>([
    ["the same keys and types", { a: 1, b: "x" }, { a: 2, b: "y" }, []],
    ["a key the other lacks", { a: 1, b: "x" }, { a: 1 }, ["$.b: missing, the node gives string"]],
    ["a key the node does not give", { a: 1 }, { a: 1, c: true }, ["$.c: boolean the node does not give"]],
    ["a number for a text", { amount: "5" }, { amount: 5 }, ["$.amount: number where the node gives string"]],
    ["a null on either side", { at: null, to: "x" }, { at: 5, to: null }, []],
    ["nested objects", { wallet: { kind: "in_node" } }, { wallet: { kind: 1 } }, ["$.wallet.kind: number where the node gives string"]],
    ["rows held to the first of the node's", [{ a: 1 }], [{ a: 1 }, { a: "x" }], ["$[1].a: string where the node gives number"]],
    ["rows of two kinds, each to its nearest", [{ upload_id: "u" }, { order_id: "1", paid: "0" }],
      [{ order_id: "2", paid: "1" }, { upload_id: "v" }], []],
    ["an empty list of the node's says nothing", [], [{ a: 1 }], []],
    ["nothing where the node answers", { a: 1 }, undefined, ["$: nothing where the node gives object"]],
  ])("%s", (_name, reference, other, differences) => {
    expect(shapeDifferences(reference, other)).toEqual(differences);
  });
});
