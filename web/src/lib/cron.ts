// The schedule presets, grouped by category in this order.
export interface CronPreset {
  label: string;
  cron: string;
  category: string;
}

export const DEFAULT_CRON = '0 */10 * * * *';

export const CRON_PRESETS: CronPreset[] = [
  { label: '每10分钟', cron: '0 */10 * * * *', category: '常用' },
  { label: '每30分钟', cron: '0 */30 * * * *', category: '常用' },
  { label: '每1小时', cron: '0 0 * * * *', category: '常用' },
  { label: '每2小时', cron: '0 0 */2 * * *', category: '常用' },
  { label: '每6小时', cron: '0 0 */6 * * *', category: '常用' },
  { label: '每天0点', cron: '0 0 0 * * *', category: '定时' },
  { label: '每天8:00', cron: '0 0 8 * * *', category: '定时' },
  { label: '每天9:00', cron: '0 0 9 * * *', category: '定时' },
  { label: '每天12:00', cron: '0 0 12 * * *', category: '定时' },
  { label: '每天18:00', cron: '0 0 18 * * *', category: '定时' },
  { label: '每天20:00', cron: '0 0 20 * * *', category: '定时' },
  { label: '工作日8:00', cron: '0 0 8 * * 1-5', category: '工作时间' },
  { label: '工作日9:00', cron: '0 0 9 * * 1-5', category: '工作时间' },
  { label: '工作日10:00', cron: '0 0 10 * * 1-5', category: '工作时间' },
  { label: '工作日14:00', cron: '0 0 14 * * 1-5', category: '工作时间' },
  { label: '工作日8-18点每2小时', cron: '0 0 8-18/2 * * 1-5', category: '工作时间' },
  { label: '工作日9-18点每小时', cron: '0 0 9-18 * * 1-5', category: '工作时间' },
  { label: '下班后每30分钟', cron: '0 */30 19-23 * * *', category: '下班时间' },
  { label: '22:00-08:00每45分钟', cron: '0 */45 22-23,0-8 * * *', category: '下班时间' },
  { label: '22:00-08:00每小时', cron: '0 0 22-23,0-8 * * *', category: '下班时间' },
  { label: '每天凌晨2点', cron: '0 0 2 * * *', category: '凌晨' },
  { label: '每天凌晨3点', cron: '0 0 3 * * *', category: '凌晨' },
  { label: '每天凌晨4点', cron: '0 0 4 * * *', category: '凌晨' },
];

export function cronCategories(): { category: string; presets: CronPreset[] }[] {
  const out: { category: string; presets: CronPreset[] }[] = [];
  for (const p of CRON_PRESETS) {
    let g = out.find((c) => c.category === p.category);
    if (!g) out.push((g = { category: p.category, presets: [] }));
    g.presets.push(p);
  }
  return out;
}

export function presetLabel(cron: string | null | undefined): string | null {
  return CRON_PRESETS.find((p) => p.cron === cron)?.label ?? null;
}
