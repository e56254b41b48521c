-- The worker's own bookkeeping for resuming interrupted imports (docs/imports.md, "Resuming an
-- interrupted import"). Only the worker writes these tables; the platform's tables are untouched.
-- Safe to run again: every object is created only when it is missing.

-- One row per import job that a run holds, or held and did not finish.
CREATE TABLE IF NOT EXISTS tb_import_run (
    job_table varchar(64) NOT NULL,
    job_id bigint NOT NULL,
    epoch bigint NOT NULL,
    holder varchar(255) NOT NULL,
    heartbeat_at timestamptz NOT NULL,
    started_at timestamptz NOT NULL,
    PRIMARY KEY (job_table, job_id),
    -- Referenced by the batches, so that a batch row can only be written by the run holding the
    -- current epoch (see tb_import_run_batch).
    UNIQUE (job_table, job_id, epoch)
);
COMMENT ON TABLE tb_import_run IS '导入任务的运行声明(worker 自用)';
COMMENT ON COLUMN tb_import_run.epoch IS '每次接手加一, 只有持有当前值的运行可以写入';
COMMENT ON COLUMN tb_import_run.heartbeat_at IS '持有者最后一次心跳, -infinity 表示已放手';

-- What each stored part of a job's work left: part 0 a chunk of records the parser rejected,
-- part 1 a batch of rows.
CREATE TABLE IF NOT EXISTS tb_import_run_batch (
    job_table varchar(64) NOT NULL,
    job_id bigint NOT NULL,
    part smallint NOT NULL,
    seq integer NOT NULL,
    epoch bigint NOT NULL,
    success_count integer NOT NULL DEFAULT 0,
    skip_count integer NOT NULL DEFAULT 0,
    fail_count integer NOT NULL DEFAULT 0,
    skipped_items jsonb NOT NULL DEFAULT '[]',
    failed_items jsonb NOT NULL DEFAULT '[]',
    PRIMARY KEY (job_table, job_id, part, seq),
    -- The fence of a batch's transaction: a run whose claim was taken over (the epoch raised)
    -- cannot store a batch, and a takeover waits for the batch being stored (the check holds the
    -- claim row FOR KEY SHARE). A takeover carries the epoch over to the stored batches.
    FOREIGN KEY (job_table, job_id, epoch) REFERENCES tb_import_run (job_table, job_id, epoch)
        ON UPDATE CASCADE ON DELETE CASCADE
);
COMMENT ON TABLE tb_import_run_batch IS '导入任务已完成批次的结果(worker 自用)';
