// The embedded interface in Chromium, served with the program's own lookup and policy.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, inject, it } from "vitest";
import { launchChromium, recordViolations } from "./chromium";

const appUrl = inject("appUrl");
const otherOrigin = inject("galleryUrl");

let browser: Browser;
let page: Page;
let violations: string[];

// One page for the whole file: a new page costs a new renderer process.
beforeAll(async () => {
  browser = await launchChromium();
  page = await browser.newPage();
  violations = await recordViolations(page);
});

afterAll(async () => {
  await browser.close();
});

beforeEach(async () => {
  await page.unrouteAll();
  page.removeAllListeners("response");
  await page.goto("about:blank");
  violations.length = 0;
});

describe("the embedded interface", () => {
  it("renders under the policy with nothing blocked", async () => {
    const response = await page.goto(appUrl);
    expect(response?.headers()["content-security-policy"]).toMatch(/^default-src 'self'; script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+;/);
    await page.getByTestId("boot").waitFor();
    await expect(page.getByTestId("boot").textContent()).resolves.toContain("Connecting to your node…");
    expect(await page.title()).toBe("Vortan Node");
    expect(violations).toEqual([]);
  });

  it("renders again after a reload at a client route", async () => {
    await page.goto(new URL("rent", appUrl).href);
    await page.getByTestId("boot").waitFor();
    await page.reload();
    await page.getByTestId("boot").waitFor();
    expect(new URL(page.url()).pathname).toBe("/rent");
    expect(violations).toEqual([]);
  });

  it("blocks an inline boot script whose hash is not listed", async () => {
    await page.route(appUrl, async (route) => {
      const response = await route.fetch();
      const body = (await response.text()).replace("runtime.start(app, element)", "runtime.start(app, element) ");
      await route.fulfill({ response, body });
    });
    await page.goto(appUrl);
    await expect.poll(() => violations).toContainEqual("script-src-elem inline");
    expect(await page.getByTestId("boot").count()).toBe(0);
  });

  it("loads its fonts from its own origin", async () => {
    const fonts: string[] = [];
    page.on("response", (response) => {
      if (response.url().endsWith(".woff2") && response.ok()) fonts.push(response.url());
    });
    await page.goto(appUrl);
    await page.getByTestId("boot").waitFor();
    const loaded = await page.evaluate(async () => {
      await document.fonts.ready;
      const faces = await Promise.all([
        document.fonts.load('16px "Geist Variable"', "Vortan"),
        document.fonts.load('16px "Bricolage Grotesque Variable"', "Vortan"),
      ]);
      return faces.flat().map((face) => `${face.family} ${face.status}`);
    });
    expect(loaded).toEqual(expect.arrayContaining(["Geist Variable loaded", "Bricolage Grotesque Variable loaded"]));
    expect(fonts.length).toBeGreaterThanOrEqual(2);
    for (const font of fonts) expect(new URL(font).origin).toBe(new URL(appUrl).origin);
    expect(violations).toEqual([]);
  });

  it("admits data: images and own connections, and refuses other origins", async () => {
    await page.goto(appUrl);
    await page.getByTestId("boot").waitFor();
    const outcome = await page.evaluate(async (other) => {
      const image = (src: string) =>
        new Promise<string>((done) => {
          const element = new Image();
          element.onload = () => done("loaded");
          element.onerror = () => done("blocked");
          element.src = src;
        });
      const fetched = (url: string) =>
        fetch(url).then(
          (response) => `status ${response.status}`,
          () => "refused",
        );
      const font = (url: string) =>
        new FontFace("Elsewhere", `url(${url})`).load().then(
          () => "loaded",
          () => "blocked",
        );
      const svg = encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>');
      return {
        dataImage: await image(`data:image/svg+xml,${svg}`),
        ownImage: await image("/favicon.svg"),
        otherImage: await image(`${other}favicon.svg`),
        ownFetch: await fetched("/_app/version.json"),
        otherFetch: await fetched(`${other}_app/version.json`),
        otherFont: await font(`${other}favicon.svg`),
      };
    }, otherOrigin);
    expect(outcome).toEqual({
      dataImage: "loaded",
      ownImage: "loaded",
      otherImage: "blocked",
      ownFetch: "status 200",
      otherFetch: "refused",
      otherFont: "blocked",
    });
    const origin = new URL(otherOrigin).origin;
    await expect
      .poll(() => violations)
      .toEqual(expect.arrayContaining([`img-src ${origin}/favicon.svg`, `connect-src ${origin}/_app/version.json`]));
  });

  it("never evaluates text as script", async () => {
    await page.goto(appUrl);
    await page.getByTestId("boot").waitFor();
    // The debugger's own evaluation may compile text; a timer callback runs as the page's code.
    await page.evaluate(() => {
      setTimeout(() => {
        const probe = window as unknown as { evalOutcome: string };
        try {
          probe.evalOutcome = String((0, eval)("1 + 1"));
        } catch (error) {
          probe.evalOutcome = (error as Error).name;
        }
      });
    });
    const outcome = await page.waitForFunction(() => (window as unknown as { evalOutcome?: string }).evalOutcome);
    expect(await outcome.jsonValue()).toBe("EvalError");
    await expect.poll(() => violations).toContainEqual("script-src eval");
  });
});
