import * as Popover from "@radix-ui/react-popover";
import { ChevronDown } from "lucide-react";
import { useState, type ReactNode } from "react";
import { Tooltip } from "../../ui/Tooltip";
import { ribbonTexts } from "../texts";
import styles from "./MarkdownEditor.module.css";

interface ColorButtonProps {
  label: string;
  icon: ReactNode;
  palette: readonly string[];
  value: string | null;
  disabled?: boolean;
  onPick: (color: string | null) => void;
  testId?: string;
}

/** The current colour as a swatch under the icon; a panel of the palette and "clear". */
export function ColorButton({ label, icon, palette, value, disabled = false, onPick, testId }: ColorButtonProps) {
  const [open, setOpen] = useState(false);
  const pick = (color: string | null) => {
    setOpen(false);
    onPick(color);
  };
  return (
    <Popover.Root open={open} onOpenChange={setOpen}>
      <Tooltip text={label}>
        <Popover.Trigger asChild>
          <button
            type="button"
            className={`${styles.tool} ${styles.colorTool}`}
            aria-label={label}
            disabled={disabled}
            data-testid={testId}
            onMouseDown={(event) => event.preventDefault()}
          >
            <span className={styles.colorIcon}>
              {icon}
              <span
                className={styles.swatchBar}
                data-empty={value === null ? "" : undefined}
                style={value === null ? undefined : { background: value }}
              />
            </span>
            <ChevronDown size={12} aria-hidden />
          </button>
        </Popover.Trigger>
      </Tooltip>
      <Popover.Portal>
        <Popover.Content
          className={styles.colorPanel}
          sideOffset={4}
          align="start"
          onOpenAutoFocus={(event) => event.preventDefault()}
          onCloseAutoFocus={(event) => event.preventDefault()}
          onPointerLeave={() => setOpen(false)}
        >
          <button type="button" className={styles.swatchClear} title={ribbonTexts.clearColor} onClick={() => pick(null)}>
            ✕
          </button>
          {palette.map((color) => (
            <button
              type="button"
              key={color}
              title={color}
              aria-label={color}
              className={styles.swatch}
              data-current={value?.toLowerCase() === color ? "" : undefined}
              style={{ background: color }}
              onClick={() => pick(color)}
            />
          ))}
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
