/**
 * The explorer's right-click menu: one menu per pane, whose entries are built
 * for whatever was right-clicked (a row, a workspace, the blank area).
 */
import * as Radix from "@radix-ui/react-context-menu";
import type { ReactNode } from "react";
import styles from "./ContextMenu.module.css";

export type MenuEntry =
  | { separator: true }
  | {
      separator?: false;
      icon?: string;
      label: string;
      shortcut?: string;
      danger?: boolean;
      onSelect?: () => void;
      submenu?: MenuEntry[];
    };

export const SEPARATOR: MenuEntry = { separator: true };

/** Drops leading, trailing and doubled separators left by conditional entries. */
export function tidy(entries: MenuEntry[]): MenuEntry[] {
  const out: MenuEntry[] = [];
  for (const entry of entries) {
    if (entry.separator === true && (out.length === 0 || out[out.length - 1]?.separator === true)) continue;
    out.push(entry);
  }
  while (out.length > 0 && out[out.length - 1]?.separator === true) out.pop();
  return out;
}

function Entries({ entries }: { entries: MenuEntry[] }) {
  return (
    <>
      {tidy(entries).map((entry, i) => {
        if (entry.separator === true) return <Radix.Separator key={`sep-${i}`} className={styles.separator} />;
        const body = (
          <>
            <span className={styles.icon}>{entry.icon ?? ""}</span>
            <span className={styles.label}>{entry.label}</span>
            <span className={styles.shortcut}>{entry.submenu !== undefined ? "›" : (entry.shortcut ?? "")}</span>
          </>
        );
        if (entry.submenu !== undefined) {
          return (
            <Radix.Sub key={entry.label}>
              <Radix.SubTrigger className={styles.item}>{body}</Radix.SubTrigger>
              <Radix.Portal>
                <Radix.SubContent className={styles.menu} collisionPadding={8} sideOffset={2}>
                  <Entries entries={entry.submenu} />
                </Radix.SubContent>
              </Radix.Portal>
            </Radix.Sub>
          );
        }
        return (
          <Radix.Item
            key={entry.label}
            className={`${styles.item} ${entry.danger === true ? styles.danger : ""}`}
            onSelect={entry.onSelect}
          >
            {body}
          </Radix.Item>
        );
      })}
    </>
  );
}

export function PaneContextMenu({
  entries,
  children,
  testId,
}: {
  entries: () => MenuEntry[];
  children: ReactNode;
  testId?: string;
}) {
  return (
    <Radix.Root modal={false}>
      <Radix.Trigger asChild>{children}</Radix.Trigger>
      <Radix.Portal>
        <Radix.Content className={styles.menu} collisionPadding={8} data-testid={testId}>
          <Entries entries={entries()} />
        </Radix.Content>
      </Radix.Portal>
    </Radix.Root>
  );
}
