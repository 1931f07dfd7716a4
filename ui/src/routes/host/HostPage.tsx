// The hosting screen: the key figures of a provider.
import { KpiStrip } from "../../lib/frame/KpiStrip";
import { texts } from "../../lib/texts";
import { useScreenTitle } from "../title";

export function Page() {
  useScreenTitle(texts.host.title);
  return (
    <div class="page" data-testid="host-page">
      <KpiStrip mode="host" />
    </div>
  );
}
