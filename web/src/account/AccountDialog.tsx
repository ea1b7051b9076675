import { useCallback, useEffect, useState } from "react";
import { Button } from "../ui/Button";
import { Modal } from "../ui/Modal";
import { ensureAiSession, forceRegister, formatTokenCount, loadPlatformUsage, type UsageSummary } from "./aiSession";
import { logoutAccount } from "./accountApi";
import { ledgerPage, ledgerSources, periodText, sceneLabel } from "./billing";
import { isSignedIn } from "./session";
import { getInviteCode, getTokenBalance, getTokenLedger, inviteLinkOf, type Balance, type Invite, type LedgerEntry } from "./tokenAccount";
import styles from "./BillingDialogs.module.css";

const message = (error: unknown) => (error instanceof Error ? error.message : String(error));

interface AccountDialogProps {
  open: boolean;
  onClose: () => void;
  onAccountChanged: () => void;
}

/** "用户账户": registration state, balance, invite link, ledger and the bill of 30 days. */
export function AccountDialog({ open, onClose, onAccountChanged }: AccountDialogProps) {
  const [loading, setLoading] = useState(false);
  const [acting, setActing] = useState<"" | "register" | "logout">("");
  const [usage, setUsage] = useState<UsageSummary | null>(null);
  const [balance, setBalance] = useState<Balance | null>(null);
  const [ledger, setLedger] = useState<LedgerEntry[]>([]);
  const [invite, setInvite] = useState<Invite | null>(null);
  const [error, setError] = useState("");
  const [notice, setNotice] = useState("");
  const [source, setSource] = useState<string | null>(null);
  const [page, setPage] = useState(1);
  const [copied, setCopied] = useState(false);

  const clear = () => {
    setUsage(null);
    setBalance(null);
    setLedger([]);
    setInvite(null);
  };

  const load = useCallback(async () => {
    setLoading(true);
    setError("");
    setNotice("");
    try {
      const session = await ensureAiSession();
      if (session === null) {
        clear();
        return;
      }
      const signedIn = isSignedIn();
      const [nextUsage, nextBalance, nextLedger, nextInvite] = await Promise.all([
        loadPlatformUsage(30),
        signedIn ? getTokenBalance().catch(() => null) : Promise.resolve(null),
        signedIn ? getTokenLedger(500).catch(() => []) : Promise.resolve([]),
        signedIn ? getInviteCode().catch(() => null) : Promise.resolve(null),
      ]);
      setUsage(nextUsage);
      setBalance(nextBalance);
      setLedger(nextLedger ?? []);
      setInvite(nextInvite);
    } catch (failure) {
      setError(`加载失败：${message(failure)}`);
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    if (open) void load();
  }, [open, load]);

  const registered = usage !== null;
  const register = async () => {
    setActing("register");
    const session = await forceRegister();
    setActing("");
    if (session === null) {
      setError("注册失败：服务端不可达或拒绝。");
      return;
    }
    await load();
    setNotice("已注册官方 AI 账户。");
  };
  const logout = async () => {
    if (!window.confirm("确认注销当前账户？\n\n将返回登录界面，其他账户在本机的数据不会受影响。")) return;
    setActing("logout");
    try {
      await logoutAccount();
      clear();
      onAccountChanged();
      onClose();
    } catch (failure) {
      setError(`注销失败：${message(failure)}`);
    } finally {
      setActing("");
    }
  };

  const inviteLink = inviteLinkOf(invite);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(inviteLink);
      setCopied(true);
      setTimeout(() => setCopied(false), 2000);
    } catch {
      // The link stays on screen to copy by hand.
    }
  };

  const shown = ledgerPage(ledger, source, page);
  const month = usage?.monthSummary;
  const daily = usage?.daily ?? [];
  const busy = loading || acting !== "";

  return (
    <Modal open={open} onDismiss={onClose} title="用户账户" closeLabel="关闭" width={720} testId="account-dialog">
      <div className={styles.status}>
        <span aria-hidden="true">U</span>
        <div className={styles.statusText}>
          <strong>{registered ? "已注册" : "未注册"}</strong>
          <span className={styles.muted}>{registered ? "官方 AI 网关" : "点击下方「立即注册」获取免费代币"}</span>
        </div>
      </div>
      <div className={styles.buttons}>
        {registered ? (
          <Button onClick={() => void logout()} disabled={busy} busy={acting === "logout"}>
            {acting === "logout" ? "注销中…" : "注销"}
          </Button>
        ) : (
          <Button variant="primary" onClick={() => void register()} disabled={busy} busy={acting === "register"}>
            {acting === "register" ? "注册中…" : "立即注册"}
          </Button>
        )}
        <Button onClick={() => void load()} disabled={busy} busy={loading}>
          {loading ? "刷新中…" : "刷新"}
        </Button>
      </div>
      {balance !== null && (
        <div className={styles.tiles}>
          <div className={styles.tile}>
            <span className={styles.muted}>代币余额</span>
            <span className={styles.tileValue}>{formatTokenCount(balance.tokenBalance)}</span>
          </div>
          <div className={styles.tile}>
            <span className={styles.muted}>本月消耗</span>
            <span className={styles.tileValue}>{formatTokenCount(month?.totalTokens ?? 0)}</span>
          </div>
        </div>
      )}
      {invite !== null && (
        <section className={styles.block}>
          <h4 className={styles.blockTitle}>
            邀请好友 <span className={styles.muted}>{`双方各得 ${invite.rewardInvitee} 代币`}</span>
          </h4>
          <div className={styles.invite}>
            <span className={styles.link}>{inviteLink}</span>
            <Button onClick={() => void copy()}>{copied ? "已复制" : "复制"}</Button>
          </div>
        </section>
      )}
      {ledger.length > 0 && (
        <section className={styles.block}>
          <h4 className={styles.blockTitle}>
            代币流水
            <select
              className={styles.select}
              value={source ?? ""}
              onChange={(event) => {
                setSource(event.target.value === "" ? null : event.target.value);
                setPage(1);
              }}
            >
              <option value="">全部分类</option>
              {ledgerSources(ledger).map((s) => (
                <option key={s} value={s}>
                  {s}
                </option>
              ))}
            </select>
          </h4>
          {shown.rows.length === 0 ? (
            <p className={styles.muted}>没有符合条件的流水记录</p>
          ) : (
            <table className={styles.table}>
              <thead>
                <tr>
                  <th>时间</th>
                  <th>来源</th>
                  <th>备注</th>
                  <th>变动</th>
                </tr>
              </thead>
              <tbody>
                {shown.rows.map((row) => (
                  <tr key={row.id}>
                    <td>{row.createdAt.slice(0, 16)}</td>
                    <td>{row.source}</td>
                    <td className={styles.remark} title={row.remark ?? ""}>
                      {row.remark || "-"}
                    </td>
                    <td>{`${row.delta > 0 ? "+" : ""}${formatTokenCount(row.delta)}`}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
          {shown.pages > 1 && (
            <div className={styles.pager}>
              <span>{`共 ${shown.count} 条记录`}</span>
              <Button disabled={shown.page <= 1} onClick={() => setPage(shown.page - 1)}>
                上一页
              </Button>
              <span>{`${shown.page} / ${shown.pages}`}</span>
              <Button disabled={shown.page >= shown.pages} onClick={() => setPage(shown.page + 1)}>
                下一页
              </Button>
            </div>
          )}
        </section>
      )}
      <section className={styles.block}>
        <h4 className={styles.blockTitle}>
          账单 · 最近 30 天
          {usage !== null && (
            <span className={styles.muted}>{`本月 ${month?.totalTokens ?? 0} tokens · 明细 ${daily.length} 条`}</span>
          )}
          <span className={styles.muted}>服务端实时聚合</span>
        </h4>
        {usage === null ? (
          <p className={styles.muted}>{loading ? "账单加载中…" : registered ? "暂无数据" : "请先注册账户"}</p>
        ) : (
          <>
            {month !== undefined && (
              <div className={styles.tiles}>
                <div className={styles.tile}>
                  <span className={styles.muted}>结算月</span>
                  <span className={styles.tileValue}>{periodText(month.periodYyyymm)}</span>
                </div>
                <div className={styles.tile}>
                  <span className={styles.muted}>总用量</span>
                  <span className={styles.tileValue}>{`${month.totalTokens} tokens`}</span>
                </div>
                <div className={styles.tile}>
                  <span className={styles.muted}>官方计量</span>
                  <span className={styles.tileValue}>{month.byRoute?.official ?? 0}</span>
                  <span className={styles.muted}>{`自配计量 ${month.byRoute?.custom ?? 0}（不计入额度）`}</span>
                </div>
              </div>
            )}
            {month?.byScene !== undefined && Object.keys(month.byScene).length > 0 && (
              <div className={styles.block}>
                <span className={styles.muted}>按场景</span>
                <div className={styles.chips}>
                  {Object.entries(month.byScene)
                    .sort((a, b) => b[1] - a[1])
                    .map(([scene, tokens]) => (
                      <span key={scene} className={styles.chip}>{`${sceneLabel(scene)}：${tokens}`}</span>
                    ))}
                </div>
              </div>
            )}
            {daily.length === 0 ? (
              <p className={styles.muted}>暂无用量记录 — 开始使用 AI 功能后这里会自动出现明细</p>
            ) : (
              <>
                <table className={styles.table}>
                  <thead>
                    <tr>
                      <th>日期</th>
                      <th>模型</th>
                      <th>场景</th>
                      <th>路径</th>
                      <th>输入</th>
                      <th>输出</th>
                      <th>合计</th>
                    </tr>
                  </thead>
                  <tbody>
                    {daily.slice(0, 50).map((row, index) => (
                      <tr key={index}>
                        <td>{row.usageDate.slice(0, 10)}</td>
                        <td>{row.modelId}</td>
                        <td>{sceneLabel(row.scene)}</td>
                        <td>{row.route === "official" ? "官方" : "自配"}</td>
                        <td>{row.promptTokens}</td>
                        <td>{row.completionTokens}</td>
                        <td>{row.totalTokens}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
                {daily.length > 50 && <p className={styles.muted}>{`仅显示前 50 条 · 共 ${daily.length} 条`}</p>}
              </>
            )}
          </>
        )}
      </section>
      {error !== "" ? <p className={styles.error}>{error}</p> : notice !== "" && <p className={styles.notice}>{notice}</p>}
    </Modal>
  );
}
