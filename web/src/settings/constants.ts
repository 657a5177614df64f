export const DEFAULT_BACKUP_CRON = '0 0 3 * * *';
