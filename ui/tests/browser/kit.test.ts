// The kit's components on the test-only gallery page, in Chromium.
import type { Browser, CDPSession, Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, inject, it } from "vitest";
import { launchChromium } from "./chromium";

const galleryUrl = inject("galleryUrl");
const FOCUS_RING = "rgba(8, 129, 254, 0.42) 0px 0px 0px 3px";

let browser: Browser;
let page: Page;
let cdp: CDPSession;

beforeAll(async () => {
  browser = await launchChromium();
  page = await browser.newPage({ viewport: { width: 900, height: 700 } });
  cdp = await page.context().newCDPSession(page);
});

afterAll(async () => {
  await browser.close();
});

beforeEach(async () => {
  await page.emulateMedia({ reducedMotion: "no-preference" });
  await cdp.send("Emulation.setEmulatedMedia", { features: [] });
  await page.setViewportSize({ width: 900, height: 700 });
  await page.goto(new URL("kit", galleryUrl).href);
  await page.getByTestId("buttons").waitFor();
});

const clicks = () => page.evaluate(() => window.__galleryClicks);
const rootToken = (name: string) =>
  page.evaluate((token) => getComputedStyle(document.documentElement).getPropertyValue(token).trim(), name);

describe("buttons", () => {
  it("a busy button shows the spinner, even without an icon, and cannot be pressed", async () => {
    for (const id of ["busy-no-icon", "busy-icon"]) {
      const button = page.getByTestId(id);
      await expect(button.getAttribute("aria-busy")).resolves.toBe("true");
      expect(await button.isDisabled()).toBe(true);
      expect(await button.locator(".spin").count()).toBe(1);
      expect(await button.locator("svg").count()).toBe(0);
      await button.click({ force: true });
    }
    await page.getByTestId("plain").click();
    expect(await clicks()).toEqual(["plain"]);
    await expect(page.getByTestId("busy-no-icon").textContent()).resolves.toBe("Saving");
  });

  it("a link button ignores busy", async () => {
    const link = page.getByTestId("link");
    expect(await link.evaluate((element) => element.tagName)).toBe("A");
    expect(await link.getAttribute("aria-busy")).toBeNull();
    expect(await link.locator(".spin").count()).toBe(0);
    expect(await link.locator("svg").count()).toBe(1);
    expect(await link.getAttribute("class")).toBe("btn ghost m");
  });

  it("a disabled button neither lifts nor casts a shadow", async () => {
    const disabled = page.getByTestId("disabled");
    await disabled.hover({ force: true });
    const style = await disabled.evaluate((element) => {
      const computed = getComputedStyle(element);
      return { transform: computed.transform, shadow: computed.boxShadow, opacity: computed.opacity };
    });
    expect(style).toEqual({ transform: "none", shadow: "none", opacity: "0.5" });
  });

  it("only keyboard focus shows the focus ring", async () => {
    const ring = (id: string) => page.getByTestId(id).evaluate((element) => getComputedStyle(element).boxShadow);
    await page.getByTestId("plain").click();
    expect(await page.getByTestId("plain").evaluate((element) => element === document.activeElement)).toBe(true);
    expect(await ring("plain")).not.toContain(FOCUS_RING);
    await page.keyboard.press("Tab");
    expect(await page.getByTestId("primary").evaluate((element) => element === document.activeElement)).toBe(true);
    expect(await ring("primary")).toBe(FOCUS_RING);
    await page.keyboard.press("Shift+Tab");
    expect(await ring("plain")).toBe(FOCUS_RING);
  });
});

describe("fields", () => {
  it("with both an error and a hint, only the error shows and the field is invalid", async () => {
    const input = page.getByTestId("field-both");
    expect(await input.getAttribute("aria-invalid")).toBe("true");
    const help = await input.getAttribute("aria-describedby");
    const field = page.locator(".field", { has: input });
    expect(await field.locator(".help").allTextContents()).toEqual(["An error"]);
    expect(await field.locator(`[id="${help}"]`).getAttribute("class")).toBe("help err");
    expect(await field.locator(".control").getAttribute("class")).toBe("control invalid");
    expect(await page.getByText("A hint", { exact: true }).count()).toBe(0);
  });

  it("a hint alone describes a valid field", async () => {
    const input = page.getByTestId("field-hint");
    expect(await input.getAttribute("aria-invalid")).toBeNull();
    const help = await input.getAttribute("aria-describedby");
    await expect(page.locator(`[id="${help}"]`).textContent()).resolves.toBe("Just a hint");
  });

  it("a bound field writes what is typed back, and its tip is named after the label", async () => {
    await page.getByTestId("field-bound").fill("1.5");
    await expect(page.getByTestId("bound-value").textContent()).resolves.toBe("1.5");
    expect(await page.getByRole("button", { name: "About Amount" }).count()).toBe(1);
  });

  it("a select marks itself while the recommended choice is selected", async () => {
    const select = page.getByTestId("select");
    const control = page.locator(".control", { has: select });
    expect(await control.getAttribute("class")).toBe("control");
    await select.selectOption({ label: "1 hour · For fast demo" });
    expect(await control.getAttribute("class")).toBe("control accent");
    await expect(page.getByTestId("select-aside").getAttribute("title")).resolves.toBe("90 days");
  });

  it("a segmented choice has exactly one option on", async () => {
    const group = page.getByTestId("segments");
    expect(await group.getAttribute("role")).toBe("radiogroup");
    await group.getByRole("radio", { name: "Chart" }).click();
    expect(await group.locator('[aria-checked="true"]').allTextContents()).toEqual(["Chart"]);
    expect(await group.locator(".on").allTextContents()).toEqual(["Chart"]);
  });

  it("a switch toggles, a disabled one does not", async () => {
    const toggle = page.getByTestId("switch");
    expect(await toggle.getAttribute("role")).toBe("switch");
    await page.getByText("Hosting", { exact: true }).click();
    expect(await toggle.isChecked()).toBe(true);
    const disabled = page.getByTestId("switch-disabled");
    await page.getByText("Disabled", { exact: true }).click({ force: true });
    expect(await disabled.isChecked()).toBe(false);
  });
});

describe("tooltip placement", () => {
  const openAndMeasure = async (holder: string) => {
    const button = page.getByTestId(holder).getByRole("button");
    await button.hover();
    const bubble = page.getByTestId(holder).getByRole("tooltip");
    await bubble.waitFor();
    return {
      button: (await button.boundingBox())!,
      bubble: (await bubble.boundingBox())!,
      describedBy: (await button.getAttribute("aria-describedby")) === (await bubble.getAttribute("id")),
    };
  };

  it("stays 8 px inside the right window edge", async () => {
    const { bubble, button, describedBy } = await openAndMeasure("tip-right");
    expect(describedBy).toBe(true);
    expect(bubble.x + bubble.width).toBeCloseTo(900 - 8, 0);
    expect(bubble.y + bubble.height).toBeCloseTo(button.y - 8, 0);
    expect(bubble.width).toBeLessThanOrEqual(260);
  });

  it("stays 8 px inside the left window edge", async () => {
    const { bubble } = await openAndMeasure("tip-left");
    expect(bubble.x).toBeCloseTo(8, 0);
  });

  it("opens below its button near the top edge", async () => {
    const { bubble, button } = await openAndMeasure("tip-top");
    expect(bubble.y).toBeCloseTo(button.y + button.height + 8, 0);
  });

  it("closes when the pointer leaves", async () => {
    await openAndMeasure("tip-left");
    await page.mouse.move(450, 650);
    await page.getByTestId("tip-left").getByRole("tooltip").waitFor({ state: "hidden" });
  });
});

describe("progress bar", () => {
  it("clamps its share to 0 … 100 and treats a maximum of 0 as 1", async () => {
    const bars = page.getByTestId("bars").getByRole("progressbar");
    const reported = await bars.evaluateAll((elements) =>
      elements.map((element) => [
        element.getAttribute("aria-label"),
        element.getAttribute("aria-valuenow"),
        Math.round(parseFloat((element.firstElementChild as HTMLElement).style.width) * 100) / 100,
      ]),
    );
    expect(reported).toEqual([
      ["zero max", "50", 50],
      ["over max", "100", 100],
      ["below zero", "0", 0],
      ["a third", "33", 33.33],
    ]);
  });
});

describe("motion and transparency preferences", () => {
  it("with reduced motion buttons neither lift nor shrink and transitions end at once", async () => {
    expect(await rootToken("--lift")).toBe("-1px");
    await page.emulateMedia({ reducedMotion: "reduce" });
    expect(await rootToken("--lift")).toBe("0px");
    expect(await rootToken("--press")).toBe("1");
    const primary = page.getByTestId("primary");
    await primary.hover();
    const style = await primary.evaluate((element) => {
      const computed = getComputedStyle(element);
      return { transform: computed.transform, duration: computed.transitionDuration.split(", ")[0] };
    });
    expect(style).toEqual({ transform: "matrix(1, 0, 0, 1, 0, 0)", duration: "1e-05s" });
  });

  it("with reduced transparency glass turns opaque", async () => {
    expect(await rootToken("--glass")).toBe("#ffffff94");
    await cdp.send("Emulation.setEmulatedMedia", {
      features: [{ name: "prefers-reduced-transparency", value: "reduce" }],
    });
    expect(await rootToken("--glass")).toBe("#f6fbfe");
    expect(await rootToken("--glass-dark")).toBe("#1b55a6");
    const panel = await page.getByTestId("panel").evaluate((element) => {
      const computed = getComputedStyle(element);
      return { color: computed.backgroundColor, blur: computed.backdropFilter };
    });
    expect(panel).toEqual({ color: "rgb(251, 253, 255)", blur: "none" });
    const card = await page.getByTestId("kpi-node").evaluate((element) => getComputedStyle(element).backgroundColor);
    expect(card).toBe("rgb(246, 251, 254)");
  });
});

describe("logo and icons", () => {
  it("a logo of size 28 has a 24 × 46 mark and a 22 px word mark, with gradients of its own", async () => {
    const logos = page.getByTestId("vortan-logo");
    const first = await logos.first().evaluate((element) => {
      const mark = element.querySelector("svg.mark")!;
      return {
        height: mark.getAttribute("height"),
        width: mark.getAttribute("width"),
        label: mark.getAttribute("aria-label"),
        words: getComputedStyle(element.querySelector(".name")!).fontSize,
        classes: element.getAttribute("class"),
      };
    });
    expect(first).toEqual({ height: "24", width: "46", label: "Vortan", words: "22px", classes: "logo dark" });
    const ids = await page.locator("[data-testid=vortan-logo] linearGradient").evaluateAll((elements) =>
      elements.map((element) => element.id),
    );
    expect(ids).toHaveLength(12);
    expect(new Set(ids).size).toBe(12);
    for (const id of ids) expect(id).toMatch(/^vortan-logo-.+-[0-3]$/);
    expect(await logos.nth(1).locator(".words").count()).toBe(0);
    await expect(logos.nth(2).locator(".sub").textContent()).resolves.toBe("Node");
  });

  it("draws each of the 30 icons as one stroke path, and an unknown name as nothing", async () => {
    const icons = await page
      .getByTestId("icons")
      .locator("svg")
      .evaluateAll((elements) =>
        elements.map((element) => ({
          name: element.getAttribute("data-icon"),
          paths: element.querySelectorAll("path").length,
          role: element.getAttribute("role"),
          hidden: element.getAttribute("aria-hidden"),
        })),
      );
    expect(icons).toHaveLength(31);
    expect(icons.slice(0, 30).every((icon) => icon.paths === 1 && icon.role === "img" && icon.hidden === null)).toBe(true);
    expect(icons[30]).toEqual({ name: "no-such-icon", paths: 0, role: null, hidden: "true" });
  });
});

describe("dialogs", () => {
  const dialog = () => page.getByTestId("gallery-dialog");

  it("Escape closes a dialog and reports it; a click on the backdrop does not", async () => {
    await page.getByTestId("open-dialog").click();
    await page.getByTestId("dialog-content").waitFor();
    expect(await dialog().getAttribute("aria-labelledby")).toBe(await dialog().getByRole("heading").getAttribute("id"));
    await page.mouse.click(10, 10);
    expect(await page.getByTestId("dialog-content").isVisible()).toBe(true);
    await page.keyboard.press("Escape");
    await page.getByTestId("dialog-content").waitFor({ state: "detached" });
    expect(await clicks()).toEqual(["dialog-closed"]);
  });

  // Opening a dialog has the engine look again under the pointer by a scroll there and back: the
  // page is left as it was.
  it("opening a dialog leaves the page's scroll, style and elements as they were", async () => {
    const state = () =>
      page.evaluate(() => ({
        scroll: [window.scrollX, window.scrollY],
        overflow: (document.scrollingElement as HTMLElement).style.overflow,
        outside: document.body.querySelectorAll("*:not(dialog, dialog *)").length,
      }));
    // A page scrolled down, as the gallery is to show the button.
    await page.getByTestId("open-dialog").scrollIntoViewIfNeeded();
    const before = await state();
    expect(before.scroll[1]).toBeGreaterThan(0);
    await page.getByTestId("open-dialog").click();
    await page.getByTestId("dialog-content").waitFor();
    expect({ ...(await state()), outside: 0 }).toEqual({ ...before, outside: 0 });
    await page.keyboard.press("Escape");
    await page.getByTestId("dialog-content").waitFor({ state: "detached" });
    expect(await state()).toEqual(before);
  });

  it("the close button reports the close; closing from outside does not", async () => {
    await page.getByTestId("open-dialog").click();
    await page.getByRole("button", { name: "Close", exact: true }).click();
    await page.getByTestId("dialog-content").waitFor({ state: "detached" });
    await page.getByTestId("open-dialog").click();
    await page.getByTestId("close-from-outside").click();
    await page.getByTestId("dialog-content").waitFor({ state: "detached" });
    expect(await clicks()).toEqual(["dialog-closed"]);
  });

  it("a confirm dialog stays open and usable when its action fails, and closes when it succeeds", async () => {
    await page.getByTestId("open-confirm").click();
    const confirm = page.getByTestId("confirm-dialog");
    expect(await confirm.getByTestId("confirm-consequence").getAttribute("class")).toBe("consequence danger");
    const action = confirm.getByTestId("confirm-action");
    expect(await action.getAttribute("class")).toBe("btn danger m");
    await action.click();
    expect(await action.getAttribute("aria-busy")).toBe("true");
    expect(await confirm.getByRole("button", { name: "Cancel" }).isDisabled()).toBe(true);
    await page.evaluate(() => window.__galleryEndConfirm());
    await expect.poll(() => action.getAttribute("aria-busy")).toBeNull();
    expect(await confirm.getByTestId("confirm-consequence").isVisible()).toBe(true);
    await action.click();
    await expect.poll(() => action.getAttribute("aria-busy")).toBe("true");
    await page.evaluate(() => window.__galleryEndConfirm());
    await confirm.getByTestId("confirm-consequence").waitFor({ state: "detached" });
    expect(await page.evaluate(() => window.__galleryConfirms)).toBe(2);
  });
});

describe("tables", () => {
  const texts = (testid: string) =>
    page.getByTestId(testid).locator("tbody tr").evaluateAll((rows) =>
      rows.map((row) => [row.getAttribute("data-testid"), ...Array.from(row.querySelectorAll("td"), (cell) => cell.textContent)]),
    );

  it("an empty table says so across all its columns", async () => {
    const cell = page.getByTestId("empty-table").locator("tbody td");
    expect(await cell.count()).toBe(1);
    expect(await cell.getAttribute("colspan")).toBe("3");
    expect(await cell.textContent()).toBe("Nothing here yet.");
  });

  it("compensations: a slot when there is one, an empty cell for an unknown kind, a scrolling region", async () => {
    const rows = await texts("compensations");
    expect(rows.every((row) => row[0] === "compensation-row")).toBe(true);
    expect(rows.at(-1)?.slice(2, 4)).toEqual(["no-slot.pdf", ""]);
    expect(rows[0]?.[2]).toMatch(/ slot \d+$/);
    expect(rows[0]?.[5]).toMatch(/^\+\d/);
    const region = page.getByTestId("compensations").getByRole("region", { name: "Compensation and refunds" });
    expect(await region.getAttribute("tabindex")).toBe("0");
  });

  it("challenges: the bytes asked as a plain count, the status as a badge", async () => {
    const rows = await texts("challenges");
    const last = rows.at(-1)!;
    expect([last[0], last[3], last[5]]).toEqual(["challenge-answered", "4096 B", "Answered on-chain"]);
    expect(await page.getByTestId("challenges").getByRole("region").count()).toBe(0);
  });
});

describe("toasts on the page's clock", () => {
  let clockPage: Page;

  beforeAll(async () => {
    clockPage = await browser.newPage({ viewport: { width: 900, height: 700 } });
    await clockPage.clock.install();
    await clockPage.goto(new URL("kit", galleryUrl).href);
    await clockPage.getByTestId("toast-buttons").waitFor();
  });

  const shown = () => clockPage.getByTestId("toasts").locator(".toast").evaluateAll((toasts) => toasts.map((toast) => toast.textContent));

  it("holds two, lets an error outlive info toasts and go with the next success, and lets ok and info toasts go by themselves", async () => {
    await clockPage.clock.pauseAt(await clockPage.evaluate(() => Date.now() + 1000));
    await clockPage.getByTestId("push-error").click();
    await clockPage.getByTestId("push-info").click();
    await clockPage.getByTestId("push-info").click();
    expect(await shown()).toEqual(["error toast", "info toast"]);
    expect(await clockPage.getByTestId("toast-error").getAttribute("role")).toBe("alert");
    expect(await clockPage.getByTestId("toast-info").getAttribute("role")).toBe("status");
    await clockPage.clock.runFor(3_999);
    expect(await shown()).toEqual(["error toast", "info toast"]);
    await clockPage.clock.runFor(1);
    expect(await shown()).toEqual(["error toast"]);
    await clockPage.clock.runFor(60_000);
    expect(await shown()).toEqual(["error toast"]);
    await clockPage.getByTestId("push-ok").click();
    expect(await shown()).toEqual(["ok toast"]);
    await clockPage.clock.runFor(2_500);
    expect(await shown()).toEqual([]);
    await clockPage.getByTestId("push-error").click();
    await clockPage.getByRole("button", { name: "Dismiss notification" }).click();
    expect(await shown()).toEqual([]);
  });
});
