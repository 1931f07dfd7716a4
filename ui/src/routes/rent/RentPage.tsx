// The renting screen: the key figures of a data owner.
import { KpiStrip } from "../../lib/frame/KpiStrip";
import { texts } from "../../lib/texts";
import { useScreenTitle } from "../title";

export function Page() {
  useScreenTitle(texts.rent.title);
  return (
    <div class="page" data-testid="rent-page">
      <KpiStrip mode="rent" />
    </div>
  );
}
