import type { ReactNode } from "react";
import { Tooltip } from "../../ui/Tooltip";
import styles from "./MarkdownEditor.module.css";

export interface ToolButtonProps {
  label: string;
  shortcut?: string | undefined;
  icon: ReactNode;
  active?: boolean | undefined;
  disabled?: boolean | undefined;
  onPress: () => void;
  /** Text shown beside the icon (a ribbon button that needs a word). */
  text?: string | undefined;
  testId?: string | undefined;
}

export const tooltipText = (label: string, shortcut?: string) => (shortcut === undefined ? label : `${label} (${shortcut})`);

/** A toolbar button: pressing it keeps the focus in the text. */
export function ToolButton({ label, shortcut, icon, active = false, disabled = false, onPress, text, testId }: ToolButtonProps) {
  return (
    <Tooltip text={tooltipText(label, shortcut)}>
      <button
        type="button"
        className={styles.tool}
        aria-label={label}
        aria-pressed={active}
        data-active={active ? "" : undefined}
        data-testid={testId}
        disabled={disabled}
        onMouseDown={(event) => event.preventDefault()}
        onClick={onPress}
      >
        {icon}
        {text !== undefined && <span className={styles.toolText}>{text}</span>}
      </button>
    </Tooltip>
  );
}
