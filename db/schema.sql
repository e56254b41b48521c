-- The platform tables the worker reads and writes, as the platform declares them. The worker
-- never creates or alters the platform tables in production; this file builds the test and demo
-- database, and ends with the migrations of the worker's own tables (psql -f db/schema.sql).
-- Safe to run again: every object is created only when it is missing.

CREATE TABLE IF NOT EXISTS tb_iot_card (
    id bigserial PRIMARY KEY,
    created_at timestamptz,
    updated_at timestamptz,
    deleted_at timestamptz,
    creator bigint NOT NULL,
    updater bigint NOT NULL,
    iccid varchar(20) NOT NULL,
    card_type varchar(50) NOT NULL,
    card_category varchar(20) NOT NULL DEFAULT 'normal',
    carrier_id bigint NOT NULL,
    imsi varchar(50),
    msisdn varchar(20),
    batch_no varchar(100),
    supplier varchar(255),
    cost_price bigint DEFAULT 0,
    distribute_price bigint DEFAULT 0,
    status integer NOT NULL DEFAULT 1,
    shop_id bigint,
    activated_at timestamptz,
    activation_status integer NOT NULL DEFAULT 0,
    real_name_status integer NOT NULL DEFAULT 0,
    network_status integer NOT NULL DEFAULT 0,
    data_usage_mb bigint DEFAULT 0,
    enable_polling boolean DEFAULT true,
    last_data_check_at timestamptz,
    last_real_name_check_at timestamptz,
    last_sync_time timestamptz
);
CREATE INDEX IF NOT EXISTS idx_tb_iot_card_deleted_at ON tb_iot_card (deleted_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_iot_card_iccid ON tb_iot_card (iccid) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_tb_iot_card_carrier_id ON tb_iot_card (carrier_id);
CREATE INDEX IF NOT EXISTS idx_tb_iot_card_shop_id ON tb_iot_card (shop_id);
COMMENT ON COLUMN tb_iot_card.creator IS '创建人ID';
COMMENT ON COLUMN tb_iot_card.updater IS '更新人ID';
COMMENT ON COLUMN tb_iot_card.iccid IS 'ICCID(唯一标识,电信19位/其他20位)';
COMMENT ON COLUMN tb_iot_card.card_type IS '卡类型';
COMMENT ON COLUMN tb_iot_card.card_category IS '卡业务类型 normal-普通卡 industry-行业卡';
COMMENT ON COLUMN tb_iot_card.carrier_id IS '运营商ID';
COMMENT ON COLUMN tb_iot_card.imsi IS 'IMSI';
COMMENT ON COLUMN tb_iot_card.msisdn IS 'MSISDN(手机号码)';
COMMENT ON COLUMN tb_iot_card.batch_no IS '批次号';
COMMENT ON COLUMN tb_iot_card.supplier IS '供应商';
COMMENT ON COLUMN tb_iot_card.cost_price IS '成本价(分为单位)';
COMMENT ON COLUMN tb_iot_card.distribute_price IS '分销价(分为单位)';
COMMENT ON COLUMN tb_iot_card.status IS '状态 1-在库 2-已分销 3-已激活 4-已停用';
COMMENT ON COLUMN tb_iot_card.shop_id IS '店铺ID(NULL=平台所有,有值=店铺所有)';
COMMENT ON COLUMN tb_iot_card.activated_at IS '激活时间';
COMMENT ON COLUMN tb_iot_card.activation_status IS '激活状态 0-未激活 1-已激活';
COMMENT ON COLUMN tb_iot_card.real_name_status IS '实名状态 0-未实名 1-已实名(行业卡可以保持0)';
COMMENT ON COLUMN tb_iot_card.network_status IS '网络状态 0-停机 1-开机';
COMMENT ON COLUMN tb_iot_card.data_usage_mb IS '累计流量使用(MB)';
COMMENT ON COLUMN tb_iot_card.enable_polling IS '是否参与轮询 true-参与 false-不参与';
COMMENT ON COLUMN tb_iot_card.last_data_check_at IS '最后一次流量检查时间';
COMMENT ON COLUMN tb_iot_card.last_real_name_check_at IS '最后一次实名检查时间';
COMMENT ON COLUMN tb_iot_card.last_sync_time IS '最后一次与Gateway同步时间';

CREATE TABLE IF NOT EXISTS tb_iot_card_import_task (
    id bigserial PRIMARY KEY,
    created_at timestamptz,
    updated_at timestamptz,
    deleted_at timestamptz,
    creator bigint NOT NULL,
    updater bigint NOT NULL,
    task_no varchar(50) NOT NULL,
    status integer NOT NULL DEFAULT 1,
    carrier_id bigint NOT NULL,
    carrier_type varchar(20) NOT NULL,
    batch_no varchar(100),
    file_name varchar(255),
    total_count integer NOT NULL DEFAULT 0,
    success_count integer NOT NULL DEFAULT 0,
    skip_count integer NOT NULL DEFAULT 0,
    fail_count integer NOT NULL DEFAULT 0,
    skipped_items jsonb,
    failed_items jsonb,
    started_at timestamptz,
    completed_at timestamptz,
    error_message text,
    shop_id bigint,
    card_list jsonb,
    storage_bucket varchar(100),
    storage_key varchar(500)
);
CREATE INDEX IF NOT EXISTS idx_tb_iot_card_import_task_deleted_at ON tb_iot_card_import_task (deleted_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_import_task_no ON tb_iot_card_import_task (task_no) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_tb_iot_card_import_task_carrier_id ON tb_iot_card_import_task (carrier_id);
CREATE INDEX IF NOT EXISTS idx_tb_iot_card_import_task_shop_id ON tb_iot_card_import_task (shop_id);
COMMENT ON COLUMN tb_iot_card_import_task.creator IS '创建人ID';
COMMENT ON COLUMN tb_iot_card_import_task.updater IS '更新人ID';
COMMENT ON COLUMN tb_iot_card_import_task.task_no IS '任务编号(IMP-YYYYMMDD-XXXXXX)';
COMMENT ON COLUMN tb_iot_card_import_task.status IS '任务状态 1-待处理 2-处理中 3-已完成 4-失败';
COMMENT ON COLUMN tb_iot_card_import_task.carrier_id IS '运营商ID';
COMMENT ON COLUMN tb_iot_card_import_task.carrier_type IS '运营商类型(CMCC/CUCC/CTCC/CBN)';
COMMENT ON COLUMN tb_iot_card_import_task.batch_no IS '批次号';
COMMENT ON COLUMN tb_iot_card_import_task.file_name IS '原始文件名';
COMMENT ON COLUMN tb_iot_card_import_task.total_count IS '总数';
COMMENT ON COLUMN tb_iot_card_import_task.success_count IS '成功数';
COMMENT ON COLUMN tb_iot_card_import_task.skip_count IS '跳过数';
COMMENT ON COLUMN tb_iot_card_import_task.fail_count IS '失败数';
COMMENT ON COLUMN tb_iot_card_import_task.skipped_items IS '跳过记录详情';
COMMENT ON COLUMN tb_iot_card_import_task.failed_items IS '失败记录详情';
COMMENT ON COLUMN tb_iot_card_import_task.started_at IS '开始处理时间';
COMMENT ON COLUMN tb_iot_card_import_task.completed_at IS '完成时间';
COMMENT ON COLUMN tb_iot_card_import_task.error_message IS '任务级错误信息';
COMMENT ON COLUMN tb_iot_card_import_task.shop_id IS '店铺ID(发起导入的店铺)';
COMMENT ON COLUMN tb_iot_card_import_task.card_list IS '待导入卡列表[{iccid,msisdn}]';
COMMENT ON COLUMN tb_iot_card_import_task.storage_bucket IS '对象存储桶名';
COMMENT ON COLUMN tb_iot_card_import_task.storage_key IS '对象存储文件路径';

CREATE TABLE IF NOT EXISTS tb_device (
    id bigserial PRIMARY KEY,
    created_at timestamptz,
    updated_at timestamptz,
    deleted_at timestamptz,
    creator bigint NOT NULL,
    updater bigint NOT NULL,
    device_no varchar(100) NOT NULL,
    device_name varchar(255),
    device_model varchar(100),
    device_type varchar(50),
    max_sim_slots integer DEFAULT 4,
    manufacturer varchar(255),
    batch_no varchar(100),
    shop_id bigint,
    status integer NOT NULL DEFAULT 1,
    activated_at timestamptz,
    device_username varchar(100),
    device_password_encrypted varchar(255),
    device_api_endpoint varchar(500)
);
CREATE INDEX IF NOT EXISTS idx_tb_device_deleted_at ON tb_device (deleted_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_device_no ON tb_device (device_no) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_tb_device_shop_id ON tb_device (shop_id);
COMMENT ON COLUMN tb_device.creator IS '创建人ID';
COMMENT ON COLUMN tb_device.updater IS '更新人ID';
COMMENT ON COLUMN tb_device.device_no IS '设备编号(唯一标识)';
COMMENT ON COLUMN tb_device.device_name IS '设备名称';
COMMENT ON COLUMN tb_device.device_model IS '设备型号';
COMMENT ON COLUMN tb_device.device_type IS '设备类型';
COMMENT ON COLUMN tb_device.max_sim_slots IS '最大插槽数量(默认4)';
COMMENT ON COLUMN tb_device.manufacturer IS '制造商';
COMMENT ON COLUMN tb_device.batch_no IS '批次号';
COMMENT ON COLUMN tb_device.shop_id IS '店铺ID(NULL=平台库存,有值=店铺所有)';
COMMENT ON COLUMN tb_device.status IS '状态 1-在库 2-已分销 3-已激活 4-已停用';
COMMENT ON COLUMN tb_device.activated_at IS '激活时间';
COMMENT ON COLUMN tb_device.device_username IS '设备登录用户名';
COMMENT ON COLUMN tb_device.device_password_encrypted IS '设备登录密码(加密)';
COMMENT ON COLUMN tb_device.device_api_endpoint IS '设备API端点';

CREATE TABLE IF NOT EXISTS tb_device_import_task (
    id bigserial PRIMARY KEY,
    created_at timestamptz,
    updated_at timestamptz,
    deleted_at timestamptz,
    creator bigint NOT NULL,
    updater bigint NOT NULL,
    task_no varchar(50) NOT NULL,
    batch_no varchar(100),
    storage_key varchar(500),
    file_name varchar(255),
    status integer NOT NULL DEFAULT 1,
    total_count integer DEFAULT 0,
    success_count integer DEFAULT 0,
    skip_count integer DEFAULT 0,
    fail_count integer DEFAULT 0,
    skipped_items jsonb,
    failed_items jsonb,
    error_message text,
    started_at timestamptz,
    completed_at timestamptz
);
CREATE INDEX IF NOT EXISTS idx_tb_device_import_task_deleted_at ON tb_device_import_task (deleted_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_device_import_task_no ON tb_device_import_task (task_no) WHERE deleted_at IS NULL;
COMMENT ON COLUMN tb_device_import_task.creator IS '创建人ID';
COMMENT ON COLUMN tb_device_import_task.updater IS '更新人ID';
COMMENT ON COLUMN tb_device_import_task.task_no IS '任务编号(唯一)';
COMMENT ON COLUMN tb_device_import_task.batch_no IS '批次号';
COMMENT ON COLUMN tb_device_import_task.storage_key IS '对象存储文件路径';
COMMENT ON COLUMN tb_device_import_task.file_name IS '原始文件名';
COMMENT ON COLUMN tb_device_import_task.status IS '任务状态 1-待处理 2-处理中 3-已完成 4-失败';
COMMENT ON COLUMN tb_device_import_task.total_count IS '总记录数';
COMMENT ON COLUMN tb_device_import_task.success_count IS '成功数';
COMMENT ON COLUMN tb_device_import_task.skip_count IS '跳过数';
COMMENT ON COLUMN tb_device_import_task.fail_count IS '失败数';
COMMENT ON COLUMN tb_device_import_task.skipped_items IS '跳过记录详情';
COMMENT ON COLUMN tb_device_import_task.failed_items IS '失败记录详情';
COMMENT ON COLUMN tb_device_import_task.error_message IS '错误信息';
COMMENT ON COLUMN tb_device_import_task.started_at IS '开始处理时间';
COMMENT ON COLUMN tb_device_import_task.completed_at IS '完成时间';

CREATE TABLE IF NOT EXISTS tb_device_sim_binding (
    id bigserial PRIMARY KEY,
    created_at timestamptz,
    updated_at timestamptz,
    deleted_at timestamptz,
    creator bigint NOT NULL,
    updater bigint NOT NULL,
    device_id bigint NOT NULL,
    iot_card_id bigint NOT NULL,
    slot_position integer,
    bind_status integer DEFAULT 1,
    bind_time timestamptz,
    unbind_time timestamptz
);
CREATE INDEX IF NOT EXISTS idx_tb_device_sim_binding_deleted_at ON tb_device_sim_binding (deleted_at);
CREATE INDEX IF NOT EXISTS idx_device_slot ON tb_device_sim_binding (device_id, slot_position);
CREATE INDEX IF NOT EXISTS idx_tb_device_sim_binding_iot_card_id ON tb_device_sim_binding (iot_card_id);
COMMENT ON COLUMN tb_device_sim_binding.creator IS '创建人ID';
COMMENT ON COLUMN tb_device_sim_binding.updater IS '更新人ID';
COMMENT ON COLUMN tb_device_sim_binding.device_id IS '设备ID';
COMMENT ON COLUMN tb_device_sim_binding.iot_card_id IS 'IoT卡ID';
COMMENT ON COLUMN tb_device_sim_binding.slot_position IS '插槽位置(1, 2, 3, 4)';
COMMENT ON COLUMN tb_device_sim_binding.bind_status IS '绑定状态 1-已绑定 2-已解绑';
COMMENT ON COLUMN tb_device_sim_binding.bind_time IS '绑定时间';
COMMENT ON COLUMN tb_device_sim_binding.unbind_time IS '解绑时间';

-- The worker's own tables, shipped as migrations for production databases.
\ir migrations/0001_import_runs.sql
