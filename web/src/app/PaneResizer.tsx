import { ChevronLeft, ChevronRight } from "lucide-react";
import { useRef } from "react";
import { Tooltip } from "../ui/Tooltip";
import { draggedWidth, HIDE_BELOW, type Side } from "./paneWidths";
import { texts } from "./texts";
import styles from "./PaneResizer.module.css";

interface PaneResizerProps {
  side: Side;
  hidden: boolean;
  width: number;
  /** The width shown while dragging, not stored yet. */
  onPreview: (width: number) => void;
  /** The released width, or a width below 80 to hide the pane. */
  onCommit: (width: number) => void;
  onShow: () => void;
}

export function PaneResizer({ side, hidden, width, onPreview, onCommit, onShow }: PaneResizerProps) {
  const drag = useRef<{ x: number; width: number } | null>(null);

  if (hidden) {
    const Icon = side === "left" ? ChevronRight : ChevronLeft;
    return (
      <Tooltip text={side === "left" ? texts.expandLeft : texts.expandRight}>
        <button
          type="button"
          className={styles.reveal}
          aria-label={side === "left" ? texts.expandLeft : texts.expandRight}
          onClick={onShow}
          data-testid={`pane-reveal-${side}`}
        >
          <Icon size={14} />
        </button>
      </Tooltip>
    );
  }

  const onMouseDown = (event: React.MouseEvent) => {
    event.preventDefault();
    drag.current = { x: event.clientX, width };
    document.body.classList.add("kw-col-resize");
    const end = (finalWidth: number) => {
      drag.current = null;
      document.body.classList.remove("kw-col-resize");
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
      onCommit(finalWidth);
    };
    const current = (e: MouseEvent) =>
      drag.current === null ? width : draggedWidth(side, drag.current.width, e.clientX - drag.current.x);
    const move = (e: MouseEvent) => {
      const next = current(e);
      if (next < HIDE_BELOW) end(next);
      else onPreview(next);
    };
    const up = (e: MouseEvent) => end(current(e));
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
  };

  return (
    <div
      className={styles.resizer}
      title={side === "left" ? texts.resizeLeft : texts.resizeRight}
      onMouseDown={onMouseDown}
      role="separator"
      aria-orientation="vertical"
      data-testid={`pane-resizer-${side}`}
    >
      <div className={styles.line} />
    </div>
  );
}
