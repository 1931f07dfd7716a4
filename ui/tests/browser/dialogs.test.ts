// Dialogs that read the node after they open keep their place and size while the answers arrive,
// so that a click aimed at a button as the dialog appears still lands on it.
import type { Page } from "playwright-core";
import { describe, expect, inject, it } from "vitest";
import { screenSession } from "./screens";

const galleryUrl = inject("galleryUrl");
const session = screenSession();

// Every box the dialog's sheet was drawn in, one per animation frame, from its first frame on.
// Animations and transitions are switched off so that only the content can move the sheet.
async function trackSheet(page: Page, testid: string): Promise<void> {
  await page.addStyleTag({ content: "*, *::before, *::after, ::backdrop { animation: none !important; transition: none !important; }" });
  await page.evaluate((id) => {
    const boxes: string[] = [];
    (window as unknown as { __sheetBoxes: string[] }).__sheetBoxes = boxes;
    const sample = () => {
      const sheet = document.querySelector(`[data-testid="${id}"] .sheet`);
      if (sheet) {
        const rect = sheet.getBoundingClientRect();
        const box = [rect.left, rect.top, rect.width, rect.height].map(Math.round).join(" ");
        if (boxes.at(-1) !== box) boxes.push(box);
      }
      requestAnimationFrame(sample);
    };
    requestAnimationFrame(sample);
  }, testid);
}

const sheetBoxes = (page: Page) => page.evaluate(() => (window as unknown as { __sheetBoxes: string[] }).__sheetBoxes);

interface Case {
  dialog: string;
  // Brings the page to the click that opens the dialog.
  before?: (page: Page) => Promise<void>;
  open: (page: Page) => Promise<void>;
  // Waits until everything the dialog reads has arrived and is drawn.
  arrived: (page: Page) => Promise<void>;
}

const cases: [string, Case][] = [
  [
    "send",
    {
      dialog: "send-dialog",
      before: async (page) => {
        await page.getByTestId("sidebar-wallet").click();
        await expect.poll(() => page.getByTestId("open-send").isEnabled()).toBe(true);
      },
      open: (page) => page.getByTestId("open-send").click(),
      arrived: async (page) => {
        await page.getByTestId("send-max").waitFor();
        await expect.poll(() => page.getByTestId("send-dialog").getByText(/^Balance: /).count()).toBe(1);
      },
    },
  ],
  [
    "upload",
    {
      dialog: "upload-dialog",
      open: (page) => page.getByTestId("upload-file").click(),
      arrived: async (page) => {
        await expect.poll(() => page.getByTestId("place-order").isEnabled()).toBe(true);
        await expect.poll(() => page.getByTestId("upload-balance").textContent()).toMatch(/USDG/);
      },
    },
  ],
  [
    "download",
    {
      dialog: "download-dialog",
      open: (page) => page.getByTestId("file-8712").getByTestId("action-download").click(),
      arrived: (page) => page.getByTestId("download-done").waitFor(),
    },
  ],
  [
    "compensation",
    {
      dialog: "compensation-dialog",
      open: (page) => page.getByTestId("open-compensation").click(),
      arrived: async (page) => {
        const dialog = page.getByTestId("compensation-dialog");
        await expect.poll(() => dialog.getByTestId("compensation-row").count()).toBe(4);
        await expect.poll(() => dialog.getByTestId("claim-compensation").isEnabled()).toBe(true);
      },
    },
  ],
];

describe("dialogs as their data arrives", () => {
  it.each(cases)("the %s dialog keeps its place and size from its first frame", async (_name, c) => {
    // A node that answers after 1.5 s: each dialog is drawn well before its answers come.
    const page = await session.open(new URL("rent", galleryUrl).href, { mock: { scenario: "default", latency_ms: 1_500 } });
    await page.getByTestId("rent-page").locator("tbody tr[data-testid]").first().waitFor();
    await c.before?.(page);
    await trackSheet(page, c.dialog);
    await c.open(page);
    await c.arrived(page);
    // A frame after the last answer was drawn.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    const boxes = await sheetBoxes(page);
    expect(boxes.length, `the sheet was drawn at ${boxes.join(", then ")}`).toBe(1);
  });
});
