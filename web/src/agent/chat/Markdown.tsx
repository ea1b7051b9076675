/**
 * An answer's Markdown. Raw HTML in the text is never rendered (the page's
 * script policy forbids inline code anyway, and a model's output is not
 * trusted markup); links leave the page only for web and mail addresses.
 * An image is never fetched: its address may carry what the model read
 * ("![](https://host/?d=<a file's text>)"), so it shows as a link the
 * person can open in the system browser.
 */
import { Check, Copy, Image as ImageIcon } from "lucide-react";
import { createContext, memo, useContext, useRef, useState, type ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import rehypeHighlight from "rehype-highlight";
import rehypeKatex from "rehype-katex";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import "katex/dist/katex.min.css";
import { openExternal } from "../../resources";
import { isOpenableLink, isPathLike } from "./format";
import { MarkdownSplitter } from "./markdownBlocks";
import { texts } from "./texts";
import controls from "./controls.module.css";
import styles from "./Markdown.module.css";

/** Opens a workspace path; answers the failure text or null. */
export type PathOpener = (path: string) => Promise<string | null>;

const InBlock = createContext(false);
/** Inside a link: an image there is only a label, since links do not nest. */
const InLink = createContext(false);
const Opener = createContext<PathOpener | null>(null);

interface HastNode {
  type: string;
  value?: string;
  children?: HastNode[];
  properties?: Record<string, unknown>;
}

function textOf(node: HastNode | undefined): string {
  if (node === undefined) return "";
  if (node.type === "text") return node.value ?? "";
  return (node.children ?? []).map(textOf).join("");
}

function languageOf(node: HastNode | undefined): string | null {
  const code = node?.children?.find((c) => c.type === "element");
  const classes = code?.properties?.className;
  const list = Array.isArray(classes) ? classes.map(String) : [];
  const found = list.find((c) => c.startsWith("language-"));
  return found === undefined ? null : found.slice("language-".length);
}

export function CopyButton({ text, label, className }: { text: string; label: string; className?: string }) {
  const [copied, setCopied] = useState(false);
  return (
    <button
      type="button"
      className={className ?? controls.ghostSmall}
      onClick={() => {
        void navigator.clipboard?.writeText(text).then(
          () => {
            setCopied(true);
            setTimeout(() => setCopied(false), 1500);
          },
          (error: unknown) => console.warn("[AiChatPanel] clipboard write failed:", error),
        );
      }}
    >
      {copied ? <Check size={12} aria-hidden /> : <Copy size={12} aria-hidden />}
      {copied ? texts.copied : label}
    </button>
  );
}

function PathLink({ path }: { path: string }) {
  const open = useContext(Opener);
  const [failure, setFailure] = useState<string | null>(null);
  return (
    <button
      type="button"
      className={styles.pathLink}
      title={failure === null ? texts.openTitle(path) : texts.openFailed(failure)}
      onClick={() => {
        void open?.(path).then(setFailure);
      }}
    >
      <code>{path}</code>
    </button>
  );
}

const components: Components = {
  pre({ node, children }) {
    const language = languageOf(node as HastNode | undefined);
    return (
      <div className={styles.codeBlock}>
        {language !== null && (
          <div className={styles.codeHeader}>
            <span>{language}</span>
            <CopyButton text={textOf(node as HastNode | undefined)} label={texts.copyCode} />
          </div>
        )}
        <pre>
          <InBlock.Provider value={true}>{children}</InBlock.Provider>
        </pre>
      </div>
    );
  },
  code({ className, children }) {
    return <InlineOrBlockCode className={className}>{children}</InlineOrBlockCode>;
  },
  a({ href, children }) {
    return (
      <ExternalLink href={href}>
        <InLink.Provider value={true}>{children}</InLink.Provider>
      </ExternalLink>
    );
  },
  img({ src, alt }) {
    return <ImageAsLink src={typeof src === "string" ? src : undefined} alt={alt} />;
  },
  table({ children }) {
    return (
      <div className={styles.tableWrap}>
        <table>{children}</table>
      </div>
    );
  },
};

function ExternalLink({ href, title, className, children }: { href: string | undefined; title?: string; className?: string | undefined; children?: ReactNode }) {
  const safe = isOpenableLink(href);
  return (
    <a
      href={safe ? href : undefined}
      title={safe ? (title ?? href) : undefined}
      className={className}
      onClick={(event) => {
        event.preventDefault();
        if (safe) void openExternal(href);
      }}
    >
      {children}
    </a>
  );
}

/** An image named by a model, as a link to it: never loaded into the page. */
export function ImageAsLink({ src, alt }: { src: string | undefined; alt: string | undefined }) {
  const inLink = useContext(InLink);
  const label = (
    <>
      <ImageIcon size={12} aria-hidden />
      {alt !== undefined && alt !== "" ? alt : texts.imageUnnamed}
    </>
  );
  if (inLink || !isOpenableLink(src)) {
    return (
      <span className={styles.imageLink}>
        {label}
      </span>
    );
  }
  return (
    <ExternalLink href={src} title={texts.imageLinkTitle(src)} className={styles.imageLink}>
      {label}
    </ExternalLink>
  );
}

function InlineOrBlockCode({ className, children }: { className?: string | undefined; children?: ReactNode }) {
  const inBlock = useContext(InBlock);
  if (!inBlock && typeof children === "string" && isPathLike(children)) return <PathLink path={children} />;
  return <code className={className}>{children}</code>;
}

const remarkPlugins = [remarkGfm, remarkMath];
// The highlighter registers every language it knows each time it is attached,
// and a render attaches its plugins afresh: one highlighter serves them all.
const highlight = rehypeHighlight({ detect: false });
const rehypePlugins = [rehypeKatex, () => highlight];

/** The rendered Markdown of one text, without a wrapper of its own. */
const Rendered = memo(function Rendered({ text }: { text: string }) {
  return (
    <ReactMarkdown
      remarkPlugins={remarkPlugins}
      rehypePlugins={rehypePlugins}
      components={components}
      skipHtml
    >
      {text}
    </ReactMarkdown>
  );
});

/**
 * The finished blocks of a growing text, joined by the line feeds a render
 * of the whole text puts between its blocks. The splitter hands on the same
 * list until another block finishes, so a piece does not visit them.
 */
const FinishedBlocks = memo(function FinishedBlocks({ blocks }: { blocks: readonly string[] }) {
  const parts: ReactNode[] = [];
  blocks.forEach((block, i) => {
    if (i > 0) parts.push("\n");
    parts.push(<Rendered key={`b${i}`} text={block} />);
  });
  return <>{parts}</>;
});

/**
 * A growing text: its finished blocks are rendered once each and kept, the
 * rest again with every piece.
 */
function Growing({ text, splitter }: { text: string; splitter: MarkdownSplitter }) {
  const { finished, rest } = splitter.split(text);
  return (
    <>
      <FinishedBlocks blocks={finished} />
      {rest !== "" && finished.length > 0 && "\n"}
      {rest !== "" && <Rendered text={rest} />}
    </>
  );
}

/**
 * An answer's Markdown. While `streaming`, the text is rendered block by
 * block (and stays so for as long as this component lives), so that each
 * new piece costs its own block rather than the whole answer.
 */
export const Markdown = memo(function Markdown({ text, openPath, streaming = false }: { text: string; openPath: PathOpener; streaming?: boolean }) {
  const splitter = useRef<MarkdownSplitter | null>(null);
  if (streaming && splitter.current === null) splitter.current = new MarkdownSplitter();
  return (
    <Opener.Provider value={openPath}>
      <div className={styles.markdown}>{splitter.current === null ? <Rendered text={text} /> : <Growing text={text} splitter={splitter.current} />}</div>
    </Opener.Provider>
  );
});
