import { Bot, FolderTree, PanelLeftClose, PanelLeftOpen } from "lucide-react";
import { ProductMark } from "../ui/ProductMark";
import { Tooltip } from "../ui/Tooltip";
import { texts } from "./texts";
import styles from "./ModuleSidebar.module.css";

export type ModuleId = "files" | "assistants";

const MODULES: Array<{ id: ModuleId; icon: typeof FolderTree }> = [
  { id: "files", icon: FolderTree },
  { id: "assistants", icon: Bot },
];

interface ModuleSidebarProps {
  active: ModuleId;
  expanded: boolean;
  onSelect: (id: ModuleId) => void;
  onToggle: () => void;
}

export function ModuleSidebar({ active, expanded, onSelect, onToggle }: ModuleSidebarProps) {
  return (
    <nav className={`${styles.sidebar} ${expanded ? styles.expanded : ""}`} data-testid="module-sidebar" data-expanded={expanded}>
      <div className={styles.brand}>
        <ProductMark size={28} />
        {expanded && <span className={styles.name}>{texts.product}</span>}
      </div>
      <ul className={styles.modules}>
        {MODULES.map(({ id, icon: Icon }) => {
          const { label, description } = texts.modules[id];
          const button = (
            <button
              type="button"
              className={`${styles.module} ${active === id ? styles.active : ""}`}
              onClick={() => onSelect(id)}
              aria-label={label}
              aria-current={active === id ? "page" : undefined}
              data-testid={`module-${id}`}
            >
              <Icon size={18} className={styles.icon} />
              {expanded && (
                <span className={styles.moduleText}>
                  <span className={styles.moduleLabel}>{label}</span>
                  <span className={styles.moduleDescription}>{description}</span>
                </span>
              )}
            </button>
          );
          return (
            <li key={id}>
              {expanded ? (
                button
              ) : (
                <Tooltip text={`${label} · ${description}`} side="right">
                  {button}
                </Tooltip>
              )}
            </li>
          );
        })}
      </ul>
      <Tooltip text={expanded ? texts.collapse : texts.expand} side="right">
        <button type="button" className={styles.toggle} onClick={onToggle} aria-label={expanded ? texts.collapse : texts.expand}>
          {expanded ? <PanelLeftClose size={18} /> : <PanelLeftOpen size={18} />}
          {expanded && <span>{texts.collapse}</span>}
        </button>
      </Tooltip>
    </nav>
  );
}
