import "./kit.css";
import { useSignal, type Signal } from "@preact/signals";

export interface SwitchProps {
  checked?: Signal<boolean>;
  disabled?: boolean;
  label: string;
  description?: string;
  testid?: string;
  onchange?: (checked: boolean) => void;
}

// An on/off toggle: a checkbox with the switch role behind a track and thumb.
export function Switch({ checked, disabled = false, label, description, testid, onchange }: SwitchProps) {
  const own = useSignal(false);
  const bound = checked ?? own;
  return (
    <label class={disabled ? "toggle disabled" : "toggle"}>
      <input
        type="checkbox"
        role="switch"
        checked={bound.value}
        disabled={disabled}
        data-testid={testid}
        onChange={(event) => {
          bound.value = event.currentTarget.checked;
          onchange?.(bound.value);
        }}
      />
      <span class="track" aria-hidden="true">
        <span class="thumb" />
      </span>
      <span class="text">
        <span class="label">{label}</span>
        {description ? <span class="desc">{description}</span> : null}
      </span>
    </label>
  );
}
