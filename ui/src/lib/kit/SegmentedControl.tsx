import "./kit.css";
import type { Signal } from "@preact/signals";
import type { Choice } from "./SelectField";

export interface SegmentedControlProps<T> {
  value: Signal<T>;
  options: Choice<T>[];
  label: string;
  testid?: string;
}

// A row of pill buttons of which exactly one is on.
export function SegmentedControl<T>({ value, options, label, testid }: SegmentedControlProps<T>) {
  return (
    <div class="seg" role="radiogroup" aria-label={label} data-testid={testid}>
      {options.map((option, index) => {
        const on = option.value === value.value;
        return (
          <button
            type="button"
            role="radio"
            aria-checked={on ? "true" : "false"}
            class={on ? "on" : undefined}
            key={index}
            onClick={() => {
              value.value = option.value;
            }}
          >
            {option.label}
          </button>
        );
      })}
    </div>
  );
}
