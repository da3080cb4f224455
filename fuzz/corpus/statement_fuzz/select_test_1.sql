SELECT sm.id, bg.tag FROM sm JOIN bg ON sm.id = bg.id
SELECT sm.id, bg.tag FROM sm JOIN bg ON sm.id = bg.id WHERE sm.id > 0
SELECT a.x, b.y FROM a JOIN b ON a.id = b.aid WHERE b.y = 'B1b'
SELECT a.x, b.y, sm.id FROM a JOIN b ON a.id = b.aid JOIN sm ON sm.id = b.aid
SELECT a.x, b.y FROM a RIGHT JOIN b ON a.id = b.aid WHERE a.x = 'q'
SELECT a.x, b.y FROM a RIGHT JOIN b ON a.id = b.aid WHERE a.x = 'p'
SELECT i.k, f.k FROM i JOIN f ON i.k = f.k
SELECT i.k, f.k FROM i LEFT JOIN f ON i.k = f.k
SELECT l.k, r.tag FROM l JOIN r ON l.k = r.k
SELECT l.k, r.tag FROM l LEFT JOIN r ON r.k = l.k
SELECT l.k, r.tag FROM l RIGHT JOIN r ON l.k = r.k
SELECT a FROM t2 WHERE EXISTS (SELECT k FROM u2 JOIN d ON d.v = t2.a)
