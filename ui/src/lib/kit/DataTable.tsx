import "./kit.css";
import type { ComponentChildren } from "preact";
import { kitTexts } from "../texts";

export interface Column {
  key: string;
  label: string;
  align?: "left" | "right";
  width?: string;
  class?: string;
}

export interface DataTableProps<Row> {
  columns: Column[];
  rows: Row[];
  rowKey: (row: Row) => string;
  cell: (row: Row, column: Column) => ComponentChildren;
  empty?: ComponentChildren;
  rowTestId?: (row: Row) => string;
  rowTone?: (row: Row) => string | undefined;
  caption: string;
  maxHeight?: string;
}

function cellClass(column: Column): string | undefined {
  const classes = [column.align === "right" ? "r" : "", column.class ?? ""].filter(Boolean).join(" ");
  return classes || undefined;
}

// A table with a sticky header. Rows are keyed, so an updated row keeps its element.
export function DataTable<Row>({ columns, rows, rowKey, cell, empty, rowTestId, rowTone, caption, maxHeight }: DataTableProps<Row>) {
  const scrolls = maxHeight !== undefined;
  return (
    <div
      class="wrap"
      style={scrolls ? { maxHeight } : undefined}
      tabIndex={scrolls ? 0 : undefined}
      role={scrolls ? "region" : undefined}
      aria-label={scrolls ? caption : undefined}
    >
      <table class="table">
        <caption class="sr-only">{caption}</caption>
        <thead>
          <tr>
            {columns.map((column) => (
              <th scope="col" class={cellClass(column)} style={column.width ? { width: column.width } : undefined} key={column.key}>
                {column.label}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.length === 0 ? (
            <tr class="empty-row">
              <td colSpan={columns.length}>{empty ?? <span class="muted">{kitTexts.noRows}</span>}</td>
            </tr>
          ) : (
            rows.map((row) => (
              <tr key={rowKey(row)} class={rowTone?.(row)} data-testid={rowTestId?.(row)}>
                {columns.map((column) => (
                  <td class={cellClass(column)} key={column.key}>
                    {cell(row, column)}
                  </td>
                ))}
              </tr>
            ))
          )}
        </tbody>
      </table>
    </div>
  );
}
