// The contract suite's comparison of two answers: keys and types, with nulls and lists of several
// kinds of rows, and the statuses and sentences the window shows.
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
    ["a list empty on the node's side only", [], [{ a: 1 }], ["$: 1 rows where the node gives 0"]],
    ["a list empty on the simulated side only", [{ a: 1 }], [], ["$: 0 rows where the node gives 1"]],
    ["two empty lists", [], [], []],
    ["another status", { status: "active" }, { status: "missed_once" }, ['$.status: "missed_once" where the node gives "active"']],
    ["the same sentence with other figures", { error: "It locks 2.00 USDG for order 12 of 0xab12." },
      { error: "It locks 13.25 USDG for order 8574 of 0x9f." }, []],
    ["another sentence", { message: "Not enough providers hold this file to rebuild it." },
      { message: "Could not get enough valid shards to rebuild the file." },
      ['$.message: "Could not get enough valid shards to rebuild the file." where the node gives "Not enough providers hold this file to rebuild it."']],
    ["a row's sentence", [{ error: "The file changed." }], [{ error: "The file is gone." }],
      ['$[0].error: "The file is gone." where the node gives "The file changed."']],
    ["nothing where the node answers", { a: 1 }, undefined, ["$: nothing where the node gives object"]],
  ])("%s", (_name, reference, other, differences) => {
    expect(shapeDifferences(reference, other)).toEqual(differences);
  });
});
