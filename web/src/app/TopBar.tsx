import { PanelLeft, PanelRight, Settings, Trash2 } from "lucide-react";
import { forwardRef, type ComponentPropsWithoutRef } from "react";
import { AccountMenu, type AccountMenuRequests, displayName, type UserInfo, userInitial } from "../account";
import { alertDialog } from "../dialogs/dialogs";
import { ProductMark } from "../ui/ProductMark";
import { Tooltip } from "../ui/Tooltip";
import { CURRENT_APP_VERSION } from "../platform/identity";
import { texts } from "./texts";
import styles from "./TopBar.module.css";

interface TopBarProps extends AccountMenuRequests {
  user: UserInfo | null;
  leftHidden: boolean;
  rightHidden: boolean;
  aiConfigured: boolean;
  accountMenuOpen: boolean;
  onAccountMenuOpenChange: (open: boolean) => void;
  onToggleLeft: () => void;
  onToggleRight: () => void;
  onOpenSettings: () => void;
  onOpenAiWizard: () => void;
}

const AccountButton = forwardRef<HTMLButtonElement, ComponentPropsWithoutRef<"button"> & { user: UserInfo | null }>(
  function AccountButton({ user, ...rest }, ref) {
    return (
      <button ref={ref} type="button" className={styles.account} title={texts.account} data-testid="account-button" {...rest}>
        <span className={styles.initial}>{userInitial(user)}</span>
        <span className={styles.accountName}>{displayName(user) || texts.guest}</span>
      </button>
    );
  },
);

export function TopBar(props: TopBarProps) {
  const tool = (tooltip: string, label: string, onClick: () => void, icon: React.ReactNode, extra?: string, testId?: string) => (
    <Tooltip text={tooltip}>
      <button type="button" className={`${styles.tool} ${extra ?? ""}`} aria-label={label} onClick={onClick} data-testid={testId}>
        {icon}
      </button>
    </Tooltip>
  );
  return (
    <header className={styles.bar} data-testid="top-bar">
      <div className={styles.brand}>
        <ProductMark size={22} />
        <span className={styles.product}>{texts.product}</span>
        <Tooltip text={texts.versionTooltip(CURRENT_APP_VERSION)}>
          <span className={styles.version} tabIndex={0} data-testid="version-badge">
            v{CURRENT_APP_VERSION}
          </span>
        </Tooltip>
      </div>
      <div className={styles.tools}>
        {tool(
          props.leftHidden ? texts.showLeft : texts.hideLeft,
          props.leftHidden ? texts.showLeft : texts.hideLeft,
          props.onToggleLeft,
          <PanelLeft size={16} />,
          props.leftHidden ? styles.on : "",
          "toggle-left",
        )}
        {tool(
          props.rightHidden ? texts.showRight : texts.hideRight,
          props.rightHidden ? texts.showRight : texts.hideRight,
          props.onToggleRight,
          <PanelRight size={16} />,
          props.rightHidden ? styles.on : "",
          "toggle-right",
        )}
        {tool(texts.settings, texts.settingsLabel, props.onOpenSettings, <Settings size={16} />, "", "open-settings")}
        <Tooltip text={props.aiConfigured ? texts.aiConfigured : texts.aiWizard}>
          <button
            type="button"
            className={`${styles.tool} ${styles.ai} ${props.aiConfigured ? styles.aiReady : ""}`}
            aria-label={props.aiConfigured ? texts.aiConfigured : texts.aiWizard}
            onClick={props.onOpenAiWizard}
            data-testid="ai-wizard-button"
          >
            A{props.aiConfigured && <span className={styles.dot} />}
          </button>
        </Tooltip>
        {tool(
          texts.recycleBin,
          texts.recycleBin,
          () => alertDialog(texts.recycleBinMessage, { kind: "info", title: texts.recycleBinTitle }),
          <Trash2 size={16} />,
        )}
        <span className={styles.divider} />
        <AccountMenu
          open={props.accountMenuOpen}
          onOpenChange={props.onAccountMenuOpenChange}
          trigger={<AccountButton user={props.user} />}
          onOpenUsage={props.onOpenUsage}
          onOpenAuth={props.onOpenAuth}
          onOpenRecharge={props.onOpenRecharge}
          onOpenVoucher={props.onOpenVoucher}
          onAccountChanged={props.onAccountChanged}
        />
      </div>
    </header>
  );
}
