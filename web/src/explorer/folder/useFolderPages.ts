/**
 * The shown folder's children, asked of the native side page by page so that
 * a folder of ten thousand files costs one small request to open; further
 * pages follow as the list scrolls towards its end.
 */
import { useCallback, useEffect, useRef, useState } from "react";
import { type ResourceNode, resourceService } from "../../resources";

/** The first page is small so that a folder opens at once; later pages are larger so that a jump to the end needs few requests. */
export const FIRST_PAGE = 200;
export const NEXT_PAGE = 1000;

export interface FolderPages {
  items: ResourceNode[];
  total: number;
  loading: boolean;
  error: string | null;
  hasMore: boolean;
  loadMore: () => void;
  retry: () => void;
}

export function useFolderPages(workspaceId: string | null, folderId: string | null, reloadKey: unknown): FolderPages {
  const [items, setItems] = useState<ResourceNode[]>([]);
  const [total, setTotal] = useState(0);
  const [cursor, setCursor] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  const generation = useRef(0);
  const loaded = useRef(0);
  const place = useRef("");
  const inFlight = useRef(false);

  useEffect(() => {
    const key = `${workspaceId ?? ""}/${folderId ?? ""}`;
    const samePlace = place.current === key;
    place.current = key;
    if (!samePlace) loaded.current = 0;
    const mine = ++generation.current;
    if (workspaceId === null) {
      setItems([]);
      setTotal(0);
      setCursor(null);
      return;
    }
    if (!samePlace) {
      setItems([]);
      setTotal(0);
    }
    setLoading(true);
    setError(null);
    inFlight.current = true;
    // A reload of the same folder keeps as many rows as were shown, so the scroll position holds.
    const limit = Math.max(FIRST_PAGE, loaded.current);
    resourceService.listResourceChildren({ workspaceId, parentId: folderId, limit }).then(
      (page) => {
        if (mine !== generation.current) return;
        loaded.current = page.items.length;
        setItems(page.items);
        setTotal(page.total);
        setCursor(page.nextCursor ?? null);
        setLoading(false);
        inFlight.current = false;
      },
      (failure: unknown) => {
        if (mine !== generation.current) return;
        setError(failure instanceof Error ? failure.message : String(failure));
        setLoading(false);
        inFlight.current = false;
      },
    );
  }, [workspaceId, folderId, reloadKey, attempt]);

  const loadMore = useCallback(() => {
    if (workspaceId === null || cursor === null || inFlight.current) return;
    const mine = generation.current;
    inFlight.current = true;
    setLoading(true);
    resourceService.listResourceChildren({ workspaceId, parentId: folderId, cursor, limit: NEXT_PAGE }).then(
      (page) => {
        inFlight.current = false;
        if (mine !== generation.current) return;
        setItems((prev) => {
          const next = [...prev, ...page.items];
          loaded.current = next.length;
          return next;
        });
        setTotal(page.total);
        setCursor(page.nextCursor ?? null);
        setLoading(false);
      },
      (failure: unknown) => {
        inFlight.current = false;
        if (mine !== generation.current) return;
        setError(failure instanceof Error ? failure.message : String(failure));
        setLoading(false);
      },
    );
  }, [workspaceId, folderId, cursor]);

  return {
    items,
    total,
    loading,
    error,
    hasMore: cursor !== null,
    loadMore,
    retry: () => setAttempt((n) => n + 1),
  };
}
