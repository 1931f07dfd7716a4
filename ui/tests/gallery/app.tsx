// The test-only gallery build's page: the kit's components at /kit, and everywhere else the
// application against the simulated node (or a scripted bridge). A hook to the page's node client
// is published once the page has rendered. It is never embedded in the program.
import "../../src/lib/styles/app.css";
import { useLayoutEffect } from "preact/hooks";
import { Root as Application } from "../../src/routes/Root";
import { KitGallery } from "./KitGallery";
import { publishNodeHook } from "./node-hook";

export const KIT_PATH = "/kit";

export function Root() {
  useLayoutEffect(publishNodeHook, []);
  return location.pathname === KIT_PATH ? <KitGallery /> : <Application />;
}
