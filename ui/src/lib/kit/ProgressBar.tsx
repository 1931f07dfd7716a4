import "./kit.css";

export interface ProgressBarProps {
  value: number;
  max?: number;
  label: string;
}

// The filled share in percent, 0 to 100; a maximum of 0 counts as 1.
export function progressShare(value: number, max = 1): number {
  const share = (value / (max === 0 ? 1 : max)) * 100;
  return Number.isFinite(share) ? Math.min(100, Math.max(0, share)) : 0;
}

export function ProgressBar({ value, max = 1, label }: ProgressBarProps) {
  const share = progressShare(value, max);
  return (
    <div
      class="bar"
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(share)}
    >
      <span class="fill" style={{ width: `${share}%` }} />
    </div>
  );
}
