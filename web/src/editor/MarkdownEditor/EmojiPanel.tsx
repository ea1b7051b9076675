import * as Popover from "@radix-ui/react-popover";
import { useState, type ReactElement } from "react";
import { EMOJI_CATEGORIES } from "./emoji";
import styles from "./MarkdownEditor.module.css";

interface EmojiPanelProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onPick: (emoji: string) => void;
  /** The toolbar button the panel hangs from. */
  children: ReactElement;
}

/** Category tabs (each shows its first emoji) over a grid; a pick inserts and closes. */
export function EmojiPanel({ open, onOpenChange, onPick, children }: EmojiPanelProps) {
  const [category, setCategory] = useState(0);
  const current = (EMOJI_CATEGORIES[category] ?? EMOJI_CATEGORIES[0]) as (typeof EMOJI_CATEGORIES)[number];
  return (
    <Popover.Root open={open} onOpenChange={onOpenChange}>
      <Popover.Anchor asChild>{children}</Popover.Anchor>
      <Popover.Portal>
        <Popover.Content
          className={styles.emojiPanel}
          sideOffset={6}
          align="start"
          data-testid="emoji-panel"
          onOpenAutoFocus={(event) => event.preventDefault()}
          onCloseAutoFocus={(event) => event.preventDefault()}
        >
          <div className={styles.emojiTabs} role="tablist">
            {EMOJI_CATEGORIES.map((c, i) => (
              <button
                key={c.name}
                type="button"
                role="tab"
                title={c.name}
                aria-label={c.name}
                aria-selected={i === category}
                className={styles.emojiTab}
                onMouseDown={(event) => event.preventDefault()}
                onClick={() => setCategory(i)}
              >
                {c.emojis[0]}
              </button>
            ))}
          </div>
          <div className={styles.emojiGrid} role="tabpanel" aria-label={current.name}>
            {current.emojis.map((emoji) => (
              <button
                key={emoji}
                type="button"
                className={styles.emojiCell}
                onMouseDown={(event) => event.preventDefault()}
                onClick={() => {
                  onOpenChange(false);
                  onPick(emoji);
                }}
              >
                {emoji}
              </button>
            ))}
          </div>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
