"""A record's stored log read straight from the database file, wherever it is kept: the row's
`logs` text followed by the record's chunks in `execution_log_chunks` (the live log of a running
record, or a large finished log), as every reader of the server joins them."""


def _chunks_table(con):
    return con.execute("SELECT 1 FROM sqlite_master WHERE name = 'execution_log_chunks'").fetchone() is not None


def size_and_entries(con, record_id):
    """(bytes of the whole log text, number of entries) without building the text."""
    row_bytes, row_entries = con.execute(
        "SELECT COALESCE(length(CAST(logs AS BLOB)), 0), CASE WHEN logs IS NULL OR logs IN ('', '[]') THEN 0 "
        "ELSE json_array_length(logs) END FROM execution_records WHERE id = ?", (record_id,)).fetchone()
    if not _chunks_table(con):
        return row_bytes, row_entries
    n, chunk_bytes, chunk_entries = con.execute(
        "SELECT COUNT(*), COALESCE(SUM(length(CAST(entries AS BLOB))), 0), "
        "COALESCE(SUM(CASE WHEN entries = '' THEN 0 ELSE json_array_length('[' || entries || ']') END), 0) "
        "FROM execution_log_chunks WHERE record_id = ?", (record_id,)).fetchone()
    if n == 0:
        return row_bytes, row_entries
    # "[" + elements joined by commas + "]" (a row with entries: its text without "]" and ",").
    return row_bytes + chunk_bytes + n + (1 if row_entries == 0 else 0), row_entries + chunk_entries


def contents(con, record_id):
    """The `content` of every entry, in order."""
    import json
    out = []
    (logs,) = con.execute("SELECT logs FROM execution_records WHERE id = ?", (record_id,)).fetchone()
    if logs and logs not in ("", "[]"):
        out += [e.get("content", "") for e in json.loads(logs)]
    if _chunks_table(con):
        for (entries,) in con.execute("SELECT entries FROM execution_log_chunks WHERE record_id = ? ORDER BY id",
                                      (record_id,)):
            if entries:
                out += [e.get("content", "") for e in json.loads("[" + entries + "]")]
    return out
