SELECT nosuch FROM a JOIN zz ON a.id = zz.k
SELECT nosuch FROM a JOIN b ON a.id = b.nosuch2
SELECT nosuch FROM a WHERE alsonosuch = 1
SELECT x FROM a WHERE alsonosuch = 1 ORDER BY nosuch3
SELECT x FROM a ORDER BY nosuch3
SELECT id, COUNT(*) FROM a GROUP BY id ORDER BY x
SELECT x FROM a JOIN b ON a.id = b.aid AND EXISTS (SELECT * FROM c)
SELECT a.x, b.y FROM a JOIN b ON a.id = b.aid
SELECT a.x, b.y FROM a LEFT JOIN b ON a.id = b.aid
SELECT a.x, b.y FROM a RIGHT JOIN b ON a.id = b.aid
SELECT a.x, c.z FROM a LEFT JOIN c ON a.id = c.id
SELECT a.x, b.y FROM a JOIN b ON a.id > b.aid
