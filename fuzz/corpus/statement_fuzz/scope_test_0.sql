SELECT * FROM a JOIN c ON a.id = c.id
SELECT * FROM a p
SELECT * FROM a JOIN a ON a.id = a.id
SELECT * FROM a JOIN b ON a.id = b.aid JOIN c ON a.id = c.id
SELECT * FROM a JOIN b q ON a.id = q.aid
SELECT * FROM a JOIN b ON a.id = b.aid
SELECT * FROM c
SELECT * FROM a
SELECT * FROM a WHERE 
SELECT * FROM nosuch JOIN b ON nosuch.k = b.aid JOIN c ON b.aid = c.id
SELECT * FROM a JOIN b ON a.id = b.aid ORDER BY y DESC, a.id
SELECT * FROM c ORDER BY a.x
