import "./kit.css";
import type { Signal } from "@preact/signals";
import { useInstanceId } from "./ids";
import { Tooltip } from "./Tooltip";

export interface Choice<T> {
  value: T;
  label: string;
  accent?: boolean;
}

export interface SelectFieldProps<T> {
  value: Signal<T>;
  options: Choice<T>[];
  label: string;
  tip?: string;
  aside?: string;
  hint?: string;
  id?: string;
  testid?: string;
}

// A labelled native select over choices of any value type; the option elements carry positions.
export function SelectField<T>({ value, options, label, tip, aside, hint, id, testid }: SelectFieldProps<T>) {
  const generated = useInstanceId("select");
  const selectId = id ?? generated;
  const selected = options.findIndex((option) => option.value === value.value);
  const accent = options[selected]?.accent === true;
  const labelRow = aside !== undefined || tip !== undefined;
  return (
    <div class="field">
      {labelRow ? (
        <div class="label-row">
          <label for={selectId}>{label}</label>
          {tip ? <Tooltip text={tip} label={`About ${label}`} /> : null}
          {aside !== undefined ? (
            <span class="aside" title={aside} data-testid={testid ? `${testid}-aside` : undefined}>
              {aside}
            </span>
          ) : null}
        </div>
      ) : (
        <label for={selectId}>{label}</label>
      )}
      <div class={accent ? "control accent" : "control"}>
        <select
          id={selectId}
          data-testid={testid}
          value={String(selected)}
          aria-describedby={hint ? `${selectId}-help` : undefined}
          onChange={(event) => {
            const choice = options[Number(event.currentTarget.value)];
            if (choice) value.value = choice.value;
          }}
        >
          {options.map((option, index) => (
            <option value={String(index)} class={option.accent ? "accent" : undefined} key={index}>
              {option.label}
            </option>
          ))}
        </select>
      </div>
      {hint ? (
        <p class="help" id={`${selectId}-help`}>
          {hint}
        </p>
      ) : null}
    </div>
  );
}
