SELECT * FROM t WHERE {where}
SELECT * FROM t WHERE 
SELECT * FROM k WHERE 
SELECT * FROM a JOIN b ON a.x = b.y AND a.z = b.w AND b.y = 3
SELECT * FROM t WHERE NOT (x = 5 AND s = 'a long text that does not fit in place') OR s > x OR x IS NULL
SELECT * FROM t WHERE v = 1
