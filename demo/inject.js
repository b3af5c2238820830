<div style="position:fixed;top:0;left:0;right:0;z-index:2147483647;background:#2e7d32;color:#fff;font:14px sans-serif;padding:4px 8px;text-align:center">Filtered by Ombrel</div>
<script>document.documentElement.style.outline = "4px solid #2e7d32";</script>
