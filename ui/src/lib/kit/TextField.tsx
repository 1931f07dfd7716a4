import "./kit.css";
import { useSignal, type Signal } from "@preact/signals";
import type { InputHTMLAttributes } from "preact";
import { useInstanceId } from "./ids";
import { Tooltip } from "./Tooltip";

type InputAttributes = Omit<InputHTMLAttributes<HTMLInputElement>, "value" | "label" | "id">;

export interface TextFieldProps extends InputAttributes {
  value?: Signal<string>;
  label: string;
  tip?: string;
  suffix?: string;
  hint?: string;
  error?: string | null;
  id?: string;
}

// A labelled single-line input. Below it the error when there is one, else the hint, never both.
export function TextField({ value, label, tip, suffix, hint, error, id, ...input }: TextFieldProps) {
  const own = useSignal("");
  const bound = value ?? own;
  const generated = useInstanceId("field");
  const inputId = id ?? generated;
  const helpId = `${inputId}-help`;
  const help = error || hint;
  return (
    <div class="field">
      <div class="label-row">
        <label for={inputId}>{label}</label>
        {tip ? <Tooltip text={tip} label={`About ${label}`} /> : null}
      </div>
      <div class={error ? "control invalid" : "control"}>
        <input
          {...input}
          id={inputId}
          value={bound.value}
          onInput={(event) => {
            bound.value = event.currentTarget.value;
          }}
          aria-invalid={error ? "true" : undefined}
          aria-describedby={help ? helpId : undefined}
        />
        {suffix ? <span class="suffix">{suffix}</span> : null}
      </div>
      {error ? (
        <p class="help err" id={helpId}>
          {error}
        </p>
      ) : hint ? (
        <p class="help" id={helpId}>
          {hint}
        </p>
      ) : null}
    </div>
  );
}
