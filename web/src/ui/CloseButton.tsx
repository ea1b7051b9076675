import { X } from "lucide-react";
import { forwardRef, type ButtonHTMLAttributes } from "react";
import styles from "./CloseButton.module.css";

/** The "×" of every dialog header; its label is the accessible name. */
export const CloseButton = forwardRef<HTMLButtonElement, ButtonHTMLAttributes<HTMLButtonElement> & { label: string }>(
  function CloseButton({ label, className, ...rest }, ref) {
    return (
      <button ref={ref} type="button" className={`${styles.close} ${className ?? ""}`} aria-label={label} title={label} {...rest}>
        <X size={16} />
      </button>
    );
  },
);
