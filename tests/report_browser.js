// Opens an HTML query report in headless Chromium (driven by playwright-core)
// and checks that it renders its tables and charts with no console error and
// no request leaving the file.
// usage: node report_browser.js REPORT.html SCREENSHOT.png
const { chromium } = require('playwright-core');

(async () => {
  const [file, shot] = process.argv.slice(2);
  const url = 'file://' + require('path').resolve(file);
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  const problems = [];
  try {
    const page = await browser.newPage({ viewport: { width: 1366, height: 768 } });
    page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') problems.push(`console ${m.type()}: ${m.text()}`); });
    page.on('pageerror', (e) => problems.push(`page error: ${e}`));
    page.on('request', (r) => { if (r.url() !== url) problems.push(`request left the file: ${r.url()}`); });
    await page.goto(url, { waitUntil: 'load' });
    const facts = await page.evaluate(() => ({
      tables: document.querySelectorAll('table').length,
      digestRows: document.querySelectorAll('table')[0]?.querySelectorAll('tbody tr').length || 0,
      svgs: document.querySelectorAll('svg').length,
      bars: document.querySelectorAll('svg rect').length,
      width: document.documentElement.scrollWidth,
      title: document.title,
    }));
    if (facts.tables < 4) problems.push(`expected 4 tables, found ${facts.tables}`);
    if (facts.digestRows < 2) problems.push('the digest table has no rows');
    if (facts.svgs < 3) problems.push(`expected the charts, found ${facts.svgs} svg`);
    if (facts.bars < 3) problems.push('the charts have no bars');
    if (facts.width > 1366) problems.push(`the page is wider than a laptop screen: ${facts.width}px`);
    await page.screenshot({ path: shot, fullPage: true });
    const pdf = await page.pdf({ format: 'A4' });  // printable
    if (pdf.length < 1000) problems.push('printing produced an empty document');
    console.log(JSON.stringify(facts));
  } finally {
    await browser.close();
  }
  if (problems.length) { console.error(problems.join('\n')); process.exit(1); }
})().catch((e) => { console.error(e); process.exit(1); });
