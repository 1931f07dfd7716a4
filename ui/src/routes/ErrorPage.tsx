// What the frame shows for a path outside the route table, or for a page that failed to build.
export const NOT_FOUND = { status: 404, message: "Not Found" } as const;
export const INTERNAL_ERROR = { status: 500, message: "Internal Error" } as const;

export interface RouteError {
  status: number;
  message: string;
}

export function ErrorPage({ status, message }: RouteError) {
  return (
    <div class="error-page" data-testid="error-page">
      <h1>{status}</h1>
      <p>{message}</p>
    </div>
  );
}

// The last resort, when not even the frame can show the error page: a plain document of its own,
// built from text nodes so that the message is never read as markup.
export function replaceDocument({ status, message }: RouteError): void {
  const dark = "@media (prefers-color-scheme: dark) { body { background: #111; color: #eee; } }";
  const style = document.createElement("style");
  style.textContent =
    "body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center; " +
    "font-family: system-ui, sans-serif; background: #fff; color: #111; } " +
    ".error { display: flex; align-items: center; gap: 16px; } .error h1 { margin: 0; font-size: 24px; font-weight: 500; } " +
    ".error .divider { width: 1px; height: 32px; background: currentColor; opacity: 0.3; } .error p { margin: 0; } " +
    dark;
  const box = document.createElement("div");
  box.className = "error";
  const heading = document.createElement("h1");
  heading.textContent = String(status);
  const divider = document.createElement("span");
  divider.className = "divider";
  const text = document.createElement("p");
  text.textContent = message;
  box.append(heading, divider, text);
  document.head.replaceChildren(style);
  document.body.replaceChildren(box);
}
